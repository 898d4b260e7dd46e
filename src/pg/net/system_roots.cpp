// The system's trusted roots: environment, hashed directories, bundle files, OpenSSL's defaults.
#include "pg/net/system_roots.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "pg/net/pem_certificates.h"
#include "pg/net/trust_bundle.h"
#include "pg/settings/file_text.h"

namespace pg {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether `dir` holds OpenSSL's hash links ("1a2b3c4d.0").
bool HasHashLinks(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name.size() == 10 && name.substr(8) == ".0" &&
        std::all_of(name.begin(), name.begin() + 8, IsHex)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The bundle file at `path`, indexed and attached to the context's store; null when it cannot be
// served lazily (unreadable, not only certificate blocks in well-formed PEM, no certificate that
// decodes), and OpenSSL's own loading is to decide.
std::shared_ptr<TrustBundle> AttachBundleFile(SSL_CTX* ctx, const std::string& path) {
  auto pem = ReadFileText(path);
  if (!pem) return nullptr;
  auto blocks = OnlyCertificateBlocks(*pem);
  if (!blocks) return nullptr;
  std::shared_ptr<TrustBundle> bundle = TrustBundle::FromBlocks(std::move(*blocks));
  if (!bundle || !TrustBundle::Attach(bundle, SSL_CTX_get_cert_store(ctx))) return nullptr;
  return bundle;
}

// OpenSSL's default file, directory and store, in that order, as SSL_CTX_set_default_verify_paths
// sets them, with the file served lazily where it can be. Failures to load leave those roots out,
// as there.
std::shared_ptr<TrustBundle> DefaultPaths(SSL_CTX* ctx) {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  std::shared_ptr<TrustBundle> bundle =
      AttachBundleFile(ctx, file != nullptr ? file : X509_get_default_cert_file());
  if (!bundle) SSL_CTX_set_default_verify_file(ctx);
  SSL_CTX_set_default_verify_dir(ctx);
  SSL_CTX_set_default_verify_store(ctx);
  ERR_clear_error();
  return bundle;
}

}  // namespace

const SystemRootPlaces& DefaultSystemRootPlaces() {
  static const SystemRootPlaces places{
      {"/etc/ssl/certs", "/etc/pki/ca-trust/extracted/pem/directory-hash"},
      {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}};
  return places;
}

std::shared_ptr<TrustBundle> LoadSystemRoots(SSL_CTX* ctx, const SystemRootPlaces& places) {
  for (const char* variable : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return DefaultPaths(ctx);
  }
  for (const std::string& dir : places.hashed_dirs) {
    if (HasHashLinks(dir) && SSL_CTX_load_verify_dir(ctx, dir.c_str()) == 1) return nullptr;
  }
  for (const std::string& file : places.bundle_files) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) continue;
    if (std::shared_ptr<TrustBundle> bundle = AttachBundleFile(ctx, file)) return bundle;
    if (SSL_CTX_load_verify_file(ctx, file.c_str()) == 1) return nullptr;
    ERR_clear_error();
  }
  return DefaultPaths(ctx);
}

}  // namespace pg
