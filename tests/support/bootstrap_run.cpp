#include "support/bootstrap_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/fake_runtime_api.h"
#include "support/pg_sandbox.h"
#include "support/temp_dir.h"

namespace testing_support {

std::string BootstrapPath() { return std::string(getenv("POSTS_BUILD_DIR")) + "/bootstrap"; }

std::string WorkDirWithEnv(const std::string& contents) {
  std::string dir = ProcessTempDir();
  std::ofstream(dir + "/.env") << contents;
  return dir;
}

std::string SandboxDbUrl(const std::string& user, const std::string& database) {
  const auto& sb = PgSandbox::Get();
  return "postgres://" + user + "@/" + database + "?host=" + sb.Var("SOCKET_DIR") +
         "&port=" + sb.port() + "&sslmode=disable";
}

std::string SandboxPsql(const std::string& database, const std::string& sql) {
  const auto& sb = PgSandbox::Get();
  auto run = RunProcess("/usr/bin/psql",
                        {"-X", "-q", "-A", "-t", "-h", sb.Var("SOCKET_DIR"), "-p", sb.port(), "-U",
                         sb.Var("SUPERUSER"), "-d", database, "-c", sql},
                        {});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return run.out;
}

std::string FreshSandboxDatabase(const std::string& name) {
  SandboxPsql("postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  SandboxPsql("postgres", "CREATE DATABASE " + name);
  return name;
}

}  // namespace testing_support
