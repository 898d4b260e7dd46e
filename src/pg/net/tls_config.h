// The TLS client configuration of one host: a shared OpenSSL context (trusted roots, client
// certificate, verification mode) and the host's name rules (server name indication, host check).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

struct ssl_st;      // OpenSSL's SSL; include <openssl/ssl.h> where it is used.
struct ssl_ctx_st;  // OpenSSL's SSL_CTX.

namespace pg {

struct SslFree {
  void operator()(ssl_st* ssl) const;
};
using SslPtr = std::unique_ptr<ssl_st, SslFree>;

class TlsClientConfig {
 public:
  // `ctx` is shared by every host of one configuration. `server_name` is the host as written in the
  // connection string.
  TlsClientConfig(std::shared_ptr<ssl_ctx_st> ctx, std::string server_name, bool send_sni,
                  bool verify_peer, bool verify_host);

  // A new client-mode session for one connection attempt, with the server name sent (SNI) and the
  // host name or IP address checked as this configuration says. Not connected to any descriptor:
  // the caller sets the socket (SSL_set_fd) and runs the handshake. Thread-safe.
  base::Result<SslPtr> NewSession() const;

  // The host name the session sends as server name; empty when none is sent (never an IP literal).
  const std::string& sni_name() const { return sni_name_; }
  // The server's certificate chain is verified against the trusted roots.
  bool verify_peer() const { return verify_peer_; }
  // The server's certificate must also name the host (verify-full).
  bool verify_host() const { return verify_host_; }
  // The host name or address the certificate is checked against when verify_host().
  const std::string& server_name() const { return server_name_; }

 private:
  std::shared_ptr<ssl_ctx_st> ctx_;
  std::string server_name_;
  std::string sni_name_;
  bool verify_peer_;
  bool verify_host_;
};

}  // namespace pg
