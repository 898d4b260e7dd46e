// One connect attempt: dial, TLS negotiation, startup message and authentication up to the
// server's first ReadyForQuery. Internal to the connect procedure (connection_connect.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "pg/connection.h"
#include "pg/net/dial.h"
#include "pg/settings/conn_config.h"

namespace pg {

// Why one attempt failed: the failure text of the connect error ("dial error", "tls error", ...)
// and its reason when there is one.
struct AttemptFailure {
  std::string failure;
  std::optional<base::Error> reason;
  // The stop rule: a server error that ends the whole procedure.
  bool ends_procedure = false;
};

template <typename T>
using AttemptResult = std::expected<T, AttemptFailure>;

class ConnectionOpener {
 public:
  // A connection ready for queries, or why this attempt failed. Reads and writes of the attempt
  // are bounded by `deadline`; the returned connection has no deadline.
  static AttemptResult<std::unique_ptr<Connection>> Open(const ConnConfig& config,
                                                         const DialTarget& target,
                                                         Deadline deadline);

 private:
  ConnectionOpener(const ConnConfig& config, Connection& conn, bool tls)
      : config_(config), conn_(conn), tls_(tls) {}

  AttemptResult<void> NegotiateTls(const TlsClientConfig& tls);
  AttemptResult<void> SendStartup();
  AttemptResult<void> Authenticate();
  // The SCRAM-SHA-256 exchange, from the server's SASL request to a verified server-final
  // message. Every failure in it is "failed SASL auth".
  AttemptResult<void> SaslExchange(std::string_view mechanisms);
  AttemptResult<void> SendPassword(std::string_view password);
  // The session must speak UTF-8: a client_encoding the server reports as anything else (named
  // so by the connection string) fails the attempt.
  static AttemptResult<void> CheckClientEncoding(const Connection& conn);
  // A server error of the startup phase, with the stop rule applied.
  AttemptFailure ServerErrorFailure(std::string_view body) const;

  const ConnConfig& config_;
  Connection& conn_;
  bool tls_;
};

}  // namespace pg
