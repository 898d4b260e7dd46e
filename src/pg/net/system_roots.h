// The system's trusted roots for a client context without roots of its own. A hashed directory is
// read by OpenSSL one certificate per lookup; a bundle file is served by subject through the
// lazily decoded trust bundle, so that a cold start decodes the roots that verification uses and
// not the hundred-odd others.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;

namespace pg {

class TrustBundle;

// Where the roots are looked for when neither SSL_CERT_FILE nor SSL_CERT_DIR is set: the first
// hashed directory that holds hash links, else the first bundle file that loads, else OpenSSL's
// built-in default places.
struct SystemRootPlaces {
  std::vector<std::string> hashed_dirs;
  std::vector<std::string> bundle_files;
};

// Debian's and Amazon Linux's places, since a statically linked OpenSSL looks only in the
// directory it was built for.
const SystemRootPlaces& DefaultSystemRootPlaces();

// Adds the system's trusted roots to `ctx`, in this order of preference: OpenSSL's default file,
// directory and store when SSL_CERT_FILE or SSL_CERT_DIR is set, as OpenSSL documents; a hashed
// directory of `places`; a bundle file of `places`; OpenSSL's default places. A bundle file
// (SSL_CERT_FILE's, a place's or the default one) is served lazily when it holds only
// certificate blocks in well-formed PEM; any other file is loaded by OpenSSL whole, as it would
// be without this. Where verification needs a certificate whose block does not decode, that one
// is missing (the chain fails as with any missing root) and the others still serve, where
// OpenSSL's whole-file load would drop every root of the file. The lazily served bundle, if any.
std::shared_ptr<TrustBundle> LoadSystemRoots(ssl_ctx_st* ctx, const SystemRootPlaces& places);

}  // namespace pg
