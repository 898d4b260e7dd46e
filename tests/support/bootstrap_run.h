// Running the built bootstrap in end-to-end tests: where it is, a working directory with a .env,
// and the sandbox database it can use.
#pragma once

#include <string>

namespace testing_support {

// build/<preset>/bootstrap.
std::string BootstrapPath();

// A fresh temporary folder holding a .env with `contents`.
std::string WorkDirWithEnv(const std::string& contents);

// A connection string to `database` on the sandbox's Unix socket as `user`, without TLS.
std::string SandboxDbUrl(const std::string& user, const std::string& database);

// Runs `sql` with psql as the sandbox's superuser on `database`; returns the unaligned output.
std::string SandboxPsql(const std::string& database, const std::string& sql);

// Drops and creates `name`; returns it.
std::string FreshSandboxDatabase(const std::string& name);

}  // namespace testing_support
