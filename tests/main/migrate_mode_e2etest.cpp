// The schema mode of the cold start (DB_MIGRATE), read like the function's other settings from the
// environment or .env, with the real bootstrap against a fake Runtime API.
#include <gtest/gtest.h>

#include <string>

#include "support/bootstrap_run.h"
#include "support/fake_runtime_api.h"

namespace {

using testing_support::FakeRuntimeApi;
using testing_support::RunProcess;

// psql's count of relations named posts, as text such as "1\n".
std::string PostsTables(const std::string& db) {
  return testing_support::SandboxPsql(db, "SELECT count(*) FROM pg_class WHERE relname = 'posts'");
}

// Each mode gets its own fresh database, with DB_MIGRATE set through .env. quick leaves one posts
// table and off leaves none.
TEST(MigrateMode, QuickCreatesTheTableAndOffLeavesTheDatabaseAlone) {
  for (const auto& [mode, tables] : {std::pair{"quick", "1"}, std::pair{"off", "0"}}) {
    SCOPED_TRACE(mode);
    std::string db = testing_support::FreshSandboxDatabase("migrate_mode_e2e");
    // Through .env, as DB_URL.
    std::string dir = testing_support::WorkDirWithEnv(
        "DB_URL=" + testing_support::SandboxDbUrl("postgres", db) + "\nDB_MIGRATE=" + mode + "\n");
    FakeRuntimeApi api;
    api.Push({"req-1", R"({"httpMethod":"GET","path":"/ping"})", {}});
    api.PushStatus(500);
    auto run = RunProcess(testing_support::BootstrapPath(), {},
                          {{"AWS_LAMBDA_RUNTIME_API", api.address()},
                           {"_LAMBDA_SERVER_PORT", ""},
                           {"TRELLIS_MODE", "release"}},
                          dir);
    // Waiting for the ping's result means the cold start, migration included, has finished before
    // the table is counted.
    ASSERT_EQ(api.WaitForResults(1).size(), 1u) << run.err;
    EXPECT_EQ(PostsTables(db), std::string(tables) + "\n");
  }
}

// DB_MIGRATE set in the environment to an unknown value stops the start with exit status 1 and a
// message listing the accepted values. No invocation is polled, and the fresh database gains no
// posts table.
TEST(MigrateMode, AnUnknownValueStopsTheStartBeforeTheDatabaseIsOpened) {
  std::string db = testing_support::FreshSandboxDatabase("migrate_mode_e2e");
  std::string dir = testing_support::WorkDirWithEnv(
      "DB_URL=" + testing_support::SandboxDbUrl("postgres", db) + "\n");
  FakeRuntimeApi api;
  auto run = RunProcess(testing_support::BootstrapPath(), {},
                        {{"AWS_LAMBDA_RUNTIME_API", api.address()},
                         {"_LAMBDA_SERVER_PORT", ""},
                         {"TRELLIS_MODE", "release"},
                         {"DB_MIGRATE", "fast"}},
                        dir);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(run.err.ends_with(
      " DB_MIGRATE must be full, quick or off (unset means full), got \"fast\"\n"))
      << run.err;
  EXPECT_TRUE(api.next_requests().empty());
  EXPECT_EQ(PostsTables(db), "0\n");
}

}  // namespace
