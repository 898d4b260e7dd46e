// OpenSSL client contexts: roots, verification mode and the client certificate.
#include "pg/net/tls_context.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "pg/net/openssl_error.h"
#include "pg/net/pem_certificates.h"
#include "pg/net/system_roots.h"
#include "pg/net/trust_bundle.h"
#include "pg/settings/file_text.h"

namespace pg {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Clears OpenSSL's error queue so that stale errors do not reach later error texts. Every failure
// here shares the summary "failed to configure TLS".
std::unexpected<ParseFailure> Fail(std::string reason) {
  ERR_clear_error();
  return std::unexpected(ParseFailure{"failed to configure TLS", std::move(reason)});
}

// The BIO reads text in place, so text must outlive it.
BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// One PEM block as read by PEM_read_bio; the body is wiped when freed, since it may be a key.
struct PemBlock {
  // The name, header and data are allocated by PEM_read_bio and owned by this block until Reset.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;

  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() { Reset(); }

  void Reset() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    // After PEM_do_header decrypts in place, len is the decrypted length, so exactly the plaintext
    // bytes are wiped.
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<size_t>(len));
    name = header = nullptr;
    data = nullptr;
    len = 0;
  }
  // Reads the next block; false at the end of the input or on malformed PEM.
  bool ReadNext(BIO* bio) {
    // Frees and wipes the previous block before reading the next, so a reused PemBlock never leaks
    // one.
    Reset();
    bool ok = PEM_read_bio(bio, &name, &header, &data, &len) == 1;
    // Reaching the end of input also leaves an error, which is cleared here.
    if (!ok) ERR_clear_error();
    return ok;
  }
  std::string_view body() const {
    return std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  }
};

// Every "CERTIFICATE" block without headers that parses, in order. Others are skipped.
std::vector<X509Ptr> ParseCertificates(const std::string& pem) {
  // A block whose DER fails to decode is dropped, so the chain can come out shorter than the
  // file's block count.
  std::vector<X509Ptr> certs;
  for (const std::string& der : CertificateBlocks(pem)) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (cert) certs.push_back(std::move(cert));
  }
  ERR_clear_error();
  return certs;
}

int PassPhraseCallback(char* buf, int size, int /*rwflag*/, void* user) {
  const auto* pass = static_cast<const std::string*>(user);
  // A pass phrase longer than OpenSSL's buffer returns -1, so decryption fails rather than running
  // on a truncated phrase. The copy carries no NUL.
  if (pass == nullptr || pass->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

// Refuses to supply a pass phrase, so that OpenSSL never prompts on a terminal.
int NoPassPhrase(char*, int, int, void*) { return -1; }

// The private key: either the DER of a decrypted PKCS#1 RSA key, or the key file's PEM as is.
PkeyPtr DecodeKey(const std::string& decrypted_der, const std::string& key_pem, bool encrypted) {
  EVP_PKEY* pkey = nullptr;
  if (encrypted) {
    // Decodes "type-specific" DER, which for RSA is the PKCS#1 RSAPrivateKey form; any other
    // decrypted key fails.
    OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA",
                                                           EVP_PKEY_KEYPAIR, nullptr, nullptr);
    const auto* p = reinterpret_cast<const unsigned char*>(decrypted_der.data());
    size_t n = decrypted_der.size();
    if (dctx == nullptr || OSSL_DECODER_from_data(dctx, &p, &n) != 1) pkey = nullptr;
    OSSL_DECODER_CTX_free(dctx);
  } else {
    BioPtr bio = MemoryBio(key_pem);
    // NoPassPhrase makes an encrypted key without a DEK-Info header, such as encrypted PKCS#8,
    // fail instead of prompting.
    pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassPhrase, nullptr);
  }
  return PkeyPtr(pkey, EVP_PKEY_free);
}

// The order matters: the key is read and, if it carries a legacy DEK-Info header, decrypted in
// place; then the certificate file is read, the key decoded and every plaintext copy wiped. Only
// after that are the leaf, the extra chain certificates and the key installed, and the key is
// checked against the leaf.
ParseResult<void> LoadClientCertificate(SSL_CTX* ctx, const TlsFiles& files) {
  auto key_pem = ReadFileText(files.key);
  if (!key_pem) return Fail("unable to read sslkey: " + key_pem.error().message());
  std::string decrypted;
  bool encrypted = false;
  {
    BioPtr bio = MemoryBio(*key_pem);
    PemBlock block;
    if (!block.ReadNext(bio.get())) return Fail("sslkey holds no PEM block: " + files.key);
    if (std::strstr(block.header, "DEK-Info") != nullptr) {
      if (files.key_password.empty()) return Fail("unable to find sslpassword");
      EVP_CIPHER_INFO cipher;
      if (PEM_get_EVP_CIPHER_INFO(block.header, &cipher) != 1 ||
          PEM_do_header(&cipher, block.data, &block.len, PassPhraseCallback,
                        const_cast<std::string*>(&files.key_password)) != 1) {
        return Fail("unable to decrypt key: " + OpenSslErrorText());
      }
      // The plaintext is copied out because the block is wiped when this scope ends.
      decrypted.assign(block.body());
      encrypted = true;
    }
  }
  auto cert_pem = ReadFileText(files.cert);
  if (!cert_pem) {
    OPENSSL_cleanse(decrypted.data(), decrypted.size());
    return Fail("unable to read cert: " + cert_pem.error().message());
  }
  PkeyPtr key = DecodeKey(decrypted, *key_pem, encrypted);
  OPENSSL_cleanse(decrypted.data(), decrypted.size());
  // The key file's text is wiped too, since an unencrypted key lies in it as is.
  OPENSSL_cleanse(key_pem->data(), key_pem->size());
  if (!key) {
    return Fail(encrypted ? "unable to load cert: the decrypted key is not a PKCS#1 RSA private key"
                          : "unable to load cert: failed to parse private key");
  }
  std::vector<X509Ptr> chain = ParseCertificates(*cert_pem);
  if (chain.empty()) return Fail("unable to load cert: no certificate found in " + files.cert);
  // The first certificate of the file is the leaf; the rest are sent as its chain, in file order.
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) {
    return Fail("unable to load cert: " + OpenSslErrorText());
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      return Fail("unable to load cert: " + OpenSslErrorText());
    }
  }
  // SSL_CTX_check_private_key confirms that the key matches the leaf's public key.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Fail("unable to load cert: private key does not match public key");
  }
  return {};
}

}  // namespace

// Roots come from root_cert when it is given; otherwise they are the system's, and only when
// verify_chain is set. Without root_cert and verify_chain no roots are loaded, and verification is
// off anyway.
ParseResult<std::shared_ptr<ssl_ctx_st>> BuildTlsContext(const TlsFiles& files, bool verify_chain) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Fail("unable to create TLS context: " + OpenSslErrorText());
  if (!files.root_cert.empty()) {
    auto pem = ReadFileText(files.root_cert);
    if (!pem) return Fail("unable to read CA file: " + pem.error().message());
    // Indexed, not parsed: verification decodes only the roots it asks for.
    std::shared_ptr<TrustBundle> roots = TrustBundle::Index(*pem);
    if (!roots || !TrustBundle::Attach(roots, SSL_CTX_get_cert_store(ctx.get()))) {
      return Fail("unable to add CA to cert pool");
    }
  } else if (verify_chain) {
    LoadSystemRoots(ctx.get(), DefaultSystemRootPlaces());
  }
  SSL_CTX_set_verify(ctx.get(), verify_chain ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // Exactly one of the pair given is an error; neither means no client certificate.
  if (files.cert.empty() != files.key.empty()) {
    return Fail(R"(both "sslcert" and "sslkey" are required)");
  }
  if (!files.cert.empty()) {
    if (auto loaded = LoadClientCertificate(ctx.get(), files); !loaded) {
      return std::unexpected(std::move(loaded).error());
    }
  }
  ERR_clear_error();
  return ctx;
}

}  // namespace pg
