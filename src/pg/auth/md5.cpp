/*
 * Computes the answer to the server's MD5 password request by hashing twice with OpenSSL, wiping
 * the intermediate digests and strings afterwards.
 */
#include "pg/auth/md5.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace pg {
namespace {

// Appends the lower-case hex MD5 of `data` to `out`.
void AppendMd5Hex(std::string& out, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    // Each byte gives two hex digits, high nibble first, so a 16-byte MD5 digest becomes 32
    // characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  OPENSSL_cleanse(digest, sizeof digest);
}

}  // namespace

std::string Md5PasswordResponse(std::string_view user, std::string_view password,
                                std::string_view salt) {
  std::string inner;
  inner.reserve(password.size() + user.size());
  // Password first, then user name; swapping them gives a different hash.
  inner.append(password).append(user);
  std::string outer;
  outer.reserve(32 + salt.size());
  AppendMd5Hex(outer, inner);
  outer.append(salt);
  std::string response = "md5";
  AppendMd5Hex(response, outer);
  OPENSSL_cleanse(inner.data(), inner.size());
  OPENSSL_cleanse(outer.data(), outer.size());
  return response;
}

}  // namespace pg
