// The PostgreSQL sandbox of the tests (scripts/pg-sandbox, started by the CTest fixture): its
// variables, connection strings for it, and configurations parsed without the machine's PG*
// variables and files.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pg/settings/conn_config.h"

namespace testing_support {

class PgSandbox {
 public:
  // The running sandbox, read once from $PG_SANDBOX_DIR/env; throws when it is not running.
  static const PgSandbox& Get();

  // A variable of `scripts/pg-sandbox env` without its "PG_SANDBOX_" prefix ("PORT",
  // "SCRAM_PASSWORD"); empty when absent.
  std::string Var(std::string_view name) const;
  std::string port() const { return Var("PORT"); }

  // Keyword/value connection strings to the sandbox's database over loopback TCP or its socket,
  // followed by `settings`.
  std::string TcpDsn(std::string_view settings) const;
  std::string SocketDsn(std::string_view settings) const;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// ParseConfig over an empty environment and an empty home directory, so that the machine's PG*
// variables, password file and certificates do not change what a test means.
base::Result<pg::ConnConfig> ParseIsolated(std::string_view conn_string);

}  // namespace testing_support
