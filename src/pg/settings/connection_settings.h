// `ConnectionSettings`: the built-in defaults, overlaid by the PG* environment variables, an
// optional service-file section and the connection string's keys.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pg/settings/conn_config.h"
#include "pg/settings/conn_string.h"

namespace pg {

// What the defaults and the overlays read from the process: its environment, its account and the
// places to look for a server's socket. Tests substitute their own.
struct Environ {
  // The value of an environment variable; empty when unset.
  std::function<std::string(std::string_view name)> getenv;
  // The account's name and home directory; both empty when the account is unknown.
  std::string account_name;
  std::string home_dir;
  // Candidate socket directories; the first that exists is the default host.
  std::vector<std::string> socket_dirs;

  // The running process: its environment, the user database entry of its user id (else the
  // variables USER and HOME, when both are non-empty), and the usual socket directories.
  static Environ FromProcess();

  // Sets the account from the user database entry (`entry_name`, `entry_home`) when
  // `have_entry`, else from USER and HOME when both are non-empty, else leaves it unknown.
  void SetAccount(bool have_entry, std::string entry_name, std::string entry_home);
};

// The merged settings for `conn_string`: defaults, environment, then the string; with a
// `service`, rebuilt as defaults, environment, the service's keys, then the string.
[[nodiscard]] ParseResult<ConnectionSettings> BuildSettings(std::string_view conn_string,
                                                            const Environ& env);

// ParseConfig (pg/settings/conn_config.h) over the given environment instead of the process's.
base::Result<ConnConfig> ParseConfig(std::string_view conn_string, const Environ& env);

}  // namespace pg
