// Building the OpenSSL client context of a TLS mode from the settings: trusted roots, the client
// certificate and key (an encrypted PKCS#1 key decrypted with sslpassword), verification on or off.
#pragma once

#include <memory>
#include <string>

#include "pg/settings/conn_string.h"

struct ssl_ctx_st;

namespace pg {

struct TlsFiles {
  std::string root_cert;     // PEM roots; empty: the system's roots
  std::string cert;          // client certificate chain, PEM
  std::string key;           // client private key, PEM
  std::string key_password;  // secret
};

// A client context that verifies the server's chain (`verify_chain`) or accepts any certificate.
// Failures carry "failed to configure TLS" and one of the reasons of that failure; no reason holds
// the key's pass phrase.
[[nodiscard]] ParseResult<std::shared_ptr<ssl_ctx_st>> BuildTlsContext(const TlsFiles& files,
                                                                       bool verify_chain);

}  // namespace pg
