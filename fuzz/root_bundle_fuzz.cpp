// Fuzz target for the trusted-root bundle: its strict PEM reader gives exactly what OpenSSL's PEM
// reader gives whenever it accepts a text; indexing any text neither crashes nor leaks; and two
// names that OpenSSL finds equal always pass the bundle's cheap comparison of their DER, so that
// no root is ever overlooked.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pg/pem_certificates.h"
#include "pg/trust_bundle.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto strict = pg::CertificateBlocksStrict(in)) {
    if (*strict != pg::CertificateBlocksByOpenSsl(in)) __builtin_trap();
  }
  (void)pg::TrustBundle::Index(in);
  CheckNames(in);
  return 0;
}
