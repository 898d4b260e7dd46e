// Fuzz target for the trusted-root bundle: its strict PEM reader gives exactly what OpenSSL's PEM
// reader gives whenever it accepts a text; a text it would serve as the system's root file holds
// exactly the certificates OpenSSL's whole-file loading reads from it; indexing any text neither
// crashes nor leaks; and two names that OpenSSL finds equal always pass the bundle's cheap
// comparison of their DER, so that no root is ever overlooked.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pg/net/pem_certificates.h"
#include "pg/net/trust_bundle.h"

namespace {

X509_NAME* Decode(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
}

// Two DER names, the first one's length in the first byte.
void CheckNames(std::string_view in) {
  if (in.empty()) return;
  size_t first = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  if (first > in.size()) return;
  std::string_view a = in.substr(0, first), b = in.substr(first);
  X509_NAME* x = Decode(a);
  X509_NAME* y = Decode(b);
  if (x != nullptr && y != nullptr && X509_NAME_cmp(x, y) == 0) {
    // The key is read from the DER OpenSSL keeps for each name, as the bundle does.
    const unsigned char* der_x = nullptr;
    const unsigned char* der_y = nullptr;
    size_t size_x = 0, size_y = 0;
    if (X509_NAME_get0_der(x, &der_x, &size_x) == 1 &&
        X509_NAME_get0_der(y, &der_y, &size_y) == 1) {
      auto key_x = pg::TrustBundle::KeyOf({reinterpret_cast<const char*>(der_x), size_x});
      auto key_y = pg::TrustBundle::KeyOf({reinterpret_cast<const char*>(der_y), size_y});
      if (!key_x.MayEqual(key_y) || !key_y.MayEqual(key_x)) __builtin_trap();
    }
  }
  X509_NAME_free(x);
  X509_NAME_free(y);
}

// A text of only certificate blocks, each of which decodes: OpenSSL's file loading reads it whole,
// as the same certificates in the same order.
// The certificate's DER as OpenSSL writes it back (it may differ from what was read: the unused
// bits of a signature, for one); empty for none.
std::string Encoded(X509* cert) {
  unsigned char* der = nullptr;
  int len = cert == nullptr ? -1 : i2d_X509(cert, &der);
  std::string out =
      len > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)) : "";
  OPENSSL_free(der);
  return out;
}

// A text of only certificate blocks, each of which decodes: OpenSSL's file loading reads it whole,
// as the same certificates in the same order.
void CheckOnlyCertificates(std::string_view in) {
  auto blocks = pg::OnlyCertificateBlocks(in);
  if (!blocks || blocks->empty()) return;
  std::vector<std::string> decoded;
  for (const std::string& der : *blocks) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    decoded.push_back(Encoded(cert));
    X509_free(cert);
    if (cert == nullptr) {
      ERR_clear_error();
      return;
    }
  }
  BIO* bio = BIO_new_mem_buf(in.data(), static_cast<int>(in.size()));
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr || static_cast<size_t>(sk_X509_INFO_num(infos)) != decoded.size()) {
    __builtin_trap();
  }
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    if (Encoded(sk_X509_INFO_value(infos, i)->x509) != decoded[static_cast<size_t>(i)]) {
      __builtin_trap();
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto strict = pg::CertificateBlocksStrict(in)) {
    if (*strict != pg::CertificateBlocksByOpenSsl(in)) __builtin_trap();
  }
  CheckOnlyCertificates(in);
  (void)pg::TrustBundle::Index(in);
  CheckNames(in);
  return 0;
}
