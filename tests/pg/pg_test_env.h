// A stand-in process environment for configuration tests: variables from a map, the account
// "alice" with a temporary home directory, and socket directories of the test's choosing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pg/settings/connection_settings.h"
#include "support/temp_dir.h"

namespace pg {

class TestEnv {
 public:
  TestEnv() { socket_dirs = {home.Path("no-such-socket-dir")}; }

  Environ Make() const {
    Environ env;
    env.getenv = [vars = vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
    env.account_name = "alice";
    env.home_dir = home.path().string();
    env.socket_dirs = socket_dirs;
    return env;
  }

  base::Result<ConnConfig> Parse(std::string_view conn_string) const {
    return ParseConfig(conn_string, Make());
  }

  testing_support::TempDir home;
  std::map<std::string, std::string> vars;
  std::vector<std::string> socket_dirs;
};

}  // namespace pg
