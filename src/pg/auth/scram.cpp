/*
 * Runs the client side of a SCRAM-SHA-256 exchange without channel binding. The constructor
 * prepares the password and builds the client-first message from the user name and nonce.
 * ClientFinalMessage parses the server-first message, derives the keys with PBKDF2 and HMAC,
 * returns the final message with its proof, and stores the server signature it expects.
 * VerifyServerFinal must come after a successful ClientFinalMessage, since it fails while no
 * expected signature is stored. Key material is wiped once it is no longer needed.
 */
#include "pg/auth/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <utility>

#include "base/check.h"
#include "base/text.h"
#include "pg/auth/saslprep.h"

namespace pg {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// Without channel binding: the GS2 header "n,," and its base64 form for the final message.
constexpr std::string_view kGs2Header = "n,,";
constexpr std::string_view kChannelBinding = "c=biws";

Digest Hmac(const Digest& key, std::string_view data) {
  Digest out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &size);
  return out;
}

std::string_view AsView(const Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// The value of attribute `name` at the front of `rest` ("name=value,..."), consuming it.
bool TakeAttribute(std::string_view& rest, char name, std::string_view& value) {
  // Attributes must appear in the order asked for. The value runs to the next comma, or to the end
  // when no comma follows, and the attribute and its comma are consumed.
  if (rest.size() < 2 || rest[0] != name || rest[1] != '=') return false;
  size_t end = rest.find(',');
  value = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return true;
}

base::Status Invalid(std::string_view what) {
  return base::Fail("invalid SCRAM " + std::string(what) + " received from server");
}

// A nonce travels inside the comma-separated SCRAM attributes: printable ASCII without ",".
bool IsNonceText(std::string_view nonce) {
  for (char c : nonce) {
    if (c < 0x21 || c > 0x7e || c == ',') return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> ScramClient::NewNonce() {
  unsigned char raw[18];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Fail("cannot generate SCRAM nonce");
  // 18 bytes encode to 24 base64 characters with no padding.
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

ScramClient::ScramClient(std::string_view password, std::string nonce, std::string_view user)
    : password_(PrepareScramPassword(password)), nonce_(std::move(nonce)) {
  POSTS_DCHECK(IsNonceText(nonce_));
  client_first_.append(kGs2Header).append("n=");
  // For example, user a=b,c is sent as n=a=3Db=2Cc, giving "n,,n=a=3Db=2Cc,r=<nonce>".
  for (char c : user) {  // RFC 5802 saslname: "=" and "," escaped
    if (c == '=') {
      client_first_.append("=3D");
    } else if (c == ',') {
      client_first_.append("=2C");
    } else {
      client_first_.push_back(c);
    }
  }
  client_first_.append(",r=").append(nonce_);
}

ScramClient::~ScramClient() { OPENSSL_cleanse(password_.data(), password_.size()); }

base::Result<std::string> ScramClient::ClientFinalMessage(std::string_view server_first) {
  std::string_view rest = server_first;
  std::string_view server_nonce, salt_text, iterations_text;
  if (!TakeAttribute(rest, 'r', server_nonce) || !TakeAttribute(rest, 's', salt_text) ||
      !TakeAttribute(rest, 'i', iterations_text)) {
    // Converts the failed Status into the Result's error.
    return std::unexpected(Invalid("server-first-message").error());
  }
  // The server's nonce must extend ours: otherwise the exchange is not the one we started.
  if (server_nonce.size() <= nonce_.size() || !server_nonce.starts_with(nonce_)) {
    // The server's nonce must be strictly longer than ours, with ours as its prefix.
    return base::Fail("invalid SCRAM nonce: did not start with client nonce");
  }
  auto salt = base::Base64Decode(salt_text);
  // An undecodable or empty salt is refused.
  if (!salt || salt->empty()) return std::unexpected(Invalid("salt").error());
  int iterations = 0;
  auto [end, ec] = std::from_chars(iterations_text.data(),
                                   iterations_text.data() + iterations_text.size(), iterations);
  // The whole text must be digits within 1..kMaxIterations: "4096" passes, while "4096x" and "0"
  // fail.
  if (ec != std::errc() || end != iterations_text.data() + iterations_text.size() ||
      iterations <= 0 || iterations > kMaxIterations) {
    return std::unexpected(Invalid("iteration count").error());
  }

  Digest salted{};
  // SaltedPassword is PBKDF2 over the prepared password, never the raw one.
  if (PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()),
                        reinterpret_cast<const unsigned char*>(salt->data()),
                        static_cast<int>(salt->size()), iterations, EVP_sha256(),
                        static_cast<int>(salted.size()), salted.data()) != 1) {
    return base::Fail("SCRAM key derivation failed");
  }
  Digest client_key = Hmac(salted, "Client Key");
  Digest stored_key{};
  // StoredKey is SHA-256 of ClientKey.
  SHA256(client_key.data(), client_key.size(), stored_key.data());

  std::string final_message;
  // The client-final message without its proof, which is also the last part of the auth message.
  final_message.append(kChannelBinding).append(",r=").append(server_nonce);
  std::string auth_message;
  // The auth message starts with the client-first message minus its GS2 header "n,,", followed by
  // the server-first message, then the proof-less final message, all joined by commas.
  auth_message.append(std::string_view(client_first_).substr(kGs2Header.size()))
      .append(",")
      .append(server_first)
      .append(",")
      .append(final_message);

  Digest proof = Hmac(stored_key, auth_message);  // the client signature, then the proof
  // The proof is ClientKey XOR HMAC(StoredKey, AuthMessage).
  for (size_t i = 0; i < proof.size(); ++i) proof[i] ^= client_key[i];
  // ServerSignature is HMAC(HMAC(SaltedPassword, "Server Key"), AuthMessage), kept for
  // VerifyServerFinal.
  Digest server_signature = Hmac(Hmac(salted, "Server Key"), auth_message);
  expected_server_signature_.assign(AsView(server_signature));

  final_message.append(",p=").append(base::Base64Encode(AsView(proof)));
  OPENSSL_cleanse(salted.data(), salted.size());
  OPENSSL_cleanse(client_key.data(), client_key.size());
  OPENSSL_cleanse(stored_key.data(), stored_key.size());
  return final_message;
}

base::Status ScramClient::VerifyServerFinal(std::string_view server_final) {
  // Empty means ClientFinalMessage has not produced a signature yet.
  if (expected_server_signature_.empty()) return Invalid("server-final-message");
  std::string_view rest = server_final;
  std::string_view value;
  // An "e=" attribute carries the server's refusal, which is passed on in the error text.
  if (TakeAttribute(rest, 'e', value)) {
    return base::Fail("invalid SCRAM server-final-message received from server: error " +
                      std::string(value));
  }
  if (!TakeAttribute(rest, 'v', value)) return Invalid("server-final-message");
  auto signature = base::Base64Decode(value);
  // The size is checked first, then CRYPTO_memcmp compares in constant time.
  if (!signature || signature->size() != expected_server_signature_.size() ||
      CRYPTO_memcmp(signature->data(), expected_server_signature_.data(), signature->size()) != 0) {
    return Invalid("ServerSignature");
  }
  // Set only after the signature matches.
  server_verified_ = true;
  return {};
}

}  // namespace pg
