#include "support/pg_sandbox.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "pg/settings/connection_settings.h"
#include "support/temp_dir.h"

namespace testing_support {

const PgSandbox& PgSandbox::Get() {
  static const PgSandbox sandbox = [] {
    const char* dir = std::getenv("PG_SANDBOX_DIR");
    if (dir == nullptr) throw std::runtime_error("PG_SANDBOX_DIR is not set");
    std::ifstream in(std::string(dir) + "/env");
    if (!in) throw std::runtime_error("the pg sandbox is not running (scripts/pg-sandbox start)");
    PgSandbox s;
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string name = line.substr(0, eq);
      if (name.starts_with("PG_SANDBOX_")) name.erase(0, 11);
      s.vars_[name] = line.substr(eq + 1);
    }
    return s;
  }();
  return sandbox;
}

std::string PgSandbox::Var(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

std::string PgSandbox::TcpDsn(std::string_view settings) const {
  return "host=" + Var("HOST") + " port=" + port() + " dbname=" + Var("DATABASE") + " " +
         std::string(settings);
}

std::string PgSandbox::SocketDsn(std::string_view settings) const {
  return "host=" + Var("SOCKET_DIR") + " port=" + port() + " dbname=" + Var("DATABASE") + " " +
         std::string(settings);
}

base::Result<pg::ConnConfig> ParseIsolated(std::string_view conn_string) {
  static const TempDir home;
  pg::Environ env;
  env.getenv = [](std::string_view) { return std::string(); };
  env.account_name = "posts-test";
  env.home_dir = home.path().string();
  env.socket_dirs = {home.Path("no-socket-dir")};
  return pg::ParseConfig(conn_string, env);
}

}  // namespace testing_support
