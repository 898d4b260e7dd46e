// Opening DB against the real sandbox: the ping on a first connection that stays idle in the pool,
// and the error entry of a failed open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "orm/db.h"
#include "pg/pool.h"
#include "support/pg_sandbox.h"
#include "support/pipe_capture.h"
#include "support/status_matchers.h"

namespace orm {
namespace {

using testing_support::IsOk;
using testing_support::PgSandbox;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DbOpenPgTest, PingsOnAFirstConnectionThatStaysIdle) {
  const PgSandbox& sb = PgSandbox::Get();
  const std::string log_path = sb.Var("LOG");
  const size_t log_before = ReadFile(log_path).size();
  StatementLog log({.fd = -1});
  std::string app = "posts-ping-" + std::to_string(::getpid());
  auto db =
      DB::Open(sb.SocketDsn("user=" + sb.Var("TRUST_USER") + " application_name=" + app), log);
  ASSERT_THAT(db, IsOk());
  EXPECT_EQ((*db)->pool().idle_count(), 1u);

  // The idle connection serves the next caller: the same server process answers.
  auto first = (*db)->pool().Acquire();
  ASSERT_TRUE(first);
  int32_t pid = (*first)->connection().process_id();
  (*db)->pool().Release(std::move(*first));
  ASSERT_TRUE((*db)->Ping());
  auto again = (*db)->pool().Acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->connection().process_id(), pid);
  (*db)->pool().Release(std::move(*again));

  // The server saw the ping as a simple query (its log is written asynchronously).
  std::string seen;
  for (int i = 0; i < 100 && seen.find("statement: -- ping") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = ReadFile(log_path).substr(log_before);
  }
  EXPECT_NE(seen.find("statement: -- ping"), std::string::npos);
}

TEST(DbOpenPgTest, PoolKeepsAtMostTwoIdleConnections) {
  const PgSandbox& sb = PgSandbox::Get();
  StatementLog log({.fd = -1});
  auto db = DB::Open(sb.SocketDsn("user=" + sb.Var("TRUST_USER")), log);
  ASSERT_THAT(db, IsOk());
  pg::Pool& pool = (*db)->pool();
  std::vector<std::unique_ptr<pg::Session>> held;
  for (int i = 0; i < 3; ++i) {
    auto conn = pool.Acquire();
    ASSERT_THAT(conn, IsOk());
    held.push_back(std::move(*conn));
  }
  EXPECT_EQ(pool.idle_count(), 0u);
  // One inside a transaction block is not idle on the server: it is closed, not kept.
  ASSERT_TRUE(held[0]->Begin());
  EXPECT_EQ(held[0]->transaction_status(), 'T');
  for (auto& conn : held) pool.Release(std::move(conn));
  EXPECT_EQ(pool.idle_count(), 2u);
}

TEST(DbOpenPgTest, FailedOpenWritesTheErrorEntry) {
  testing_support::PipeCapture capture;
  StatementLog log({.fd = capture.fd()});
  const PgSandbox& sb = PgSandbox::Get();
  const int line = __LINE__ + 1;
  auto db = DB::Open(sb.SocketDsn("user=" + sb.Var("TRUST_USER") + " dbname=no_such_db"), log);
  const std::string out = capture.Take();
  ASSERT_FALSE(db);
  const std::string message = "failed to connect to `host=" + sb.Var("SOCKET_DIR") +
                              " user=" + sb.Var("TRUST_USER") +
                              " database=no_such_db`: server error (FATAL: database "
                              "\"no_such_db\" does not exist (SQLSTATE 3D000))";
  EXPECT_EQ(db.error().message(), message);
  const std::string entry = "\x1b[35m" + std::string(__FILE__) + ":" + std::to_string(line) +
                            "\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to initialize database, got "
                            "error " +
                            message + "\n";
  ASSERT_GT(out.size(), 22u);
  EXPECT_EQ(out.substr(0, 2), "\r\n");
  EXPECT_EQ(out.substr(22), entry);
}

}  // namespace
}  // namespace orm
