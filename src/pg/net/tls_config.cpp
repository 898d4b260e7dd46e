// TLS sessions of one host: server name indication and the host-name check per connection.
#include "pg/net/tls_config.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <utility>

#include "pg/net/ip_literal.h"
#include "pg/net/openssl_error.h"

namespace pg {

void SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

TlsClientConfig::TlsClientConfig(std::shared_ptr<ssl_ctx_st> ctx, std::string server_name,
                                 bool send_sni, bool verify_peer, bool verify_host)
    : ctx_(std::move(ctx)),
      server_name_(std::move(server_name)),
      verify_peer_(verify_peer),
      verify_host_(verify_host) {
  // An IP literal is never sent as a server name (RFC 6066 allows host names only).
  if ((send_sni || verify_host_) && !IsIpLiteral(server_name_)) sni_name_ = server_name_;
}

base::Result<SslPtr> TlsClientConfig::NewSession() const {
  SslPtr ssl(SSL_new(ctx_.get()));
  if (!ssl) return base::Fail("tls: " + OpenSslErrorText());
  SSL_set_connect_state(ssl.get());
  if (!sni_name_.empty() && SSL_set_tlsext_host_name(ssl.get(), sni_name_.c_str()) != 1) {
    return base::Fail("tls: " + OpenSslErrorText());
  }
  if (verify_host_) {
    int ok;
    if (IsIpLiteral(server_name_)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), server_name_.c_str());
    } else {
      SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set1_host(ssl.get(), server_name_.c_str());
    }
    if (ok != 1) return base::Fail("tls: cannot check the server's name " + server_name_);
  }
  return ssl;
}

}  // namespace pg
