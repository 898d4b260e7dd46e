// The connection configuration: what every new connection of the pool is opened with, derived
// once from a PostgreSQL connection string, the PG* environment variables and the client's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pg {

class TlsClientConfig;  // pg/net/tls_config.h

// One candidate for a new connection, in the order the connect procedure tries them.
struct ConnectAttempt {
  // Host name, IP address (without brackets) or, when `unix_socket`, a socket directory.
  std::string host;
  uint16_t port = 5432;
  // The attempt connects to the socket file SocketPath() and never uses TLS.
  bool unix_socket = false;
  // The TLS configuration of this attempt; null means no TLS. Shared by the attempts of one host,
  // immutable and safe to use from several threads.
  std::shared_ptr<const TlsClientConfig> tls;

  // The socket file of a socket-directory attempt: `host` + "/.s.PGSQL." + port.
  std::string SocketPath() const { return host + "/.s.PGSQL." + std::to_string(port); }
};

// The check run on each new connection once it is ready (`target_session_attrs`).
enum class SessionCheck { kAny, kReadWrite, kReadOnly, kPrimary, kStandby, kPreferStandby };

// How statements travel (`default_query_exec_mode`).
enum class QueryExecMode { kCacheStatement, kCacheDescribe, kDescribeExec, kExec, kSimpleProtocol };

struct ConnConfig {
  std::string database;  // empty: the startup message carries no database
  std::string user;      // sent even when empty
  // Empty when none was given or found in the password file. Secret: never put it in a message.
  std::string password;
  // Run-time parameters for the startup message, sorted by name, names unique and non-empty.
  std::vector<std::pair<std::string, std::string>> runtime_params;
  // 0 means no deadline. Large values are capped so that a deadline in nanoseconds cannot
  // overflow.
  std::chrono::seconds connect_timeout{0};
  // Never empty; attempts.front() gives the first host and port that messages name.
  std::vector<ConnectAttempt> attempts;
  SessionCheck target_session_attrs = SessionCheck::kAny;
  // A capacity of 0 or less disables that cache.
  int32_t statement_cache_capacity = 512;
  int32_t description_cache_capacity = 512;
  QueryExecMode default_query_exec_mode = QueryExecMode::kCacheStatement;
};

// Derives the configuration from `conn_string` (URL or keyword/value form, or empty), merged over
// the defaults and the PG* environment variables, with the service file and the password file,
// all read now. A failure's message is the text users see ("cannot parse `...`: ..."); it shows
// the connection string with its password hidden and never contains a password.
base::Result<ConnConfig> ParseConfig(std::string_view conn_string);

// `conn_string` as a message may show it: with its password replaced by "xxxxx" (URL form) or the
// keyword form's replacements.
std::string HidePassword(std::string_view conn_string);

}  // namespace pg
