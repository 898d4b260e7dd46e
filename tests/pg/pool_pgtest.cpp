// The pool against the real server: dead connections found by the liveness check and replaced,
// a restarted server reconnected to, and statements tried again when their connection turned
// out unusable before anything was sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "pg/pool.h"
#include "pg/wire/server_error.h"
#include "support/pg_sandbox.h"
#include "support/status_matchers.h"
#include "support/tcp_proxy.h"

namespace pg {
namespace {

using testing_support::IsOk;
using testing_support::PgSandbox;

Pool MakePool(const std::string& dsn) {
  auto config = testing_support::ParseIsolated(dsn);
  if (!config) throw std::runtime_error(config.error().message());
  return Pool(std::move(*config));
}

std::string SocketDsn() {
  const PgSandbox& sb = PgSandbox::Get();
  return sb.SocketDsn("user=" + sb.Var("SUPERUSER"));
}

// The server process behind the connection the pool hands out.
base::Result<int64_t> BackendPid(Pool& pool) {
  int64_t pid = 0;
  POSTS_TRY(pool.Run([&](Session& s) -> base::Status {
    Rows rows;
    POSTS_TRY(s.Query("SELECT pg_backend_pid()", {}, rows));
    POSTS_TRY_ASSIGN(pid, rows.At(0, 0).Int64());
    return {};
  }));
  return pid;
}

// Ends a server process and waits until it is gone.
void Terminate(int64_t pid) {
  Pool other = MakePool(SocketDsn());
  ASSERT_TRUE(other.Run([&](Session& s) {
    Rows rows;
    return s.SimpleQuery("SELECT pg_terminate_backend(" + std::to_string(pid) + ", 5000)", rows);
  }));
}

const auto kPastLivenessInterval = std::chrono::milliseconds(1100);

TEST(PoolPgTest, AKilledConnectionIsReplacedOnTheNextStatement) {
  Pool pool = MakePool(SocketDsn());
  auto first = BackendPid(pool);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(pool.idle_count(), 1u);
  EXPECT_EQ(BackendPid(pool).value(), *first);  // reused

  Terminate(*first);
  std::this_thread::sleep_for(kPastLivenessInterval);
  auto second = BackendPid(pool);
  ASSERT_THAT(second, IsOk());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(pool.idle_count(), 1u);

  // Within a second of its last check a connection is used unchecked: the statement meets the
  // server's farewell (unless this machine was slow enough for a check to run), and the
  // connection is dropped either way.
  Terminate(*second);
  auto third = BackendPid(pool);
  if (!third) {
    const ServerError* error = AsServerError(third.error());
    ASSERT_NE(error, nullptr) << third.error().message();
    EXPECT_EQ(error->code, "57P01");
    EXPECT_EQ(pool.idle_count(), 0u);
    third = BackendPid(pool);
  }
  ASSERT_THAT(third, IsOk());
  EXPECT_NE(*third, *second);
}

TEST(PoolPgTest, ARestartedServerIsConnectedToAgain) {
  const PgSandbox& sb = PgSandbox::Get();
  Pool pool = MakePool(SocketDsn());
  auto before = BackendPid(pool);
  ASSERT_THAT(before, IsOk());

  // The restarted server must not keep this process's output open.
  std::string pg_ctl = sb.Var("BIN") + "/pg_ctl -D " + sb.Var("DATA") +
                       " restart -m fast -w -s </dev/null >/dev/null 2>&1";
  if (::geteuid() == 0) pg_ctl = "runuser -u postgres -- sh -c '" + pg_ctl + "'";
  ASSERT_EQ(std::system(pg_ctl.c_str()), 0);

  std::this_thread::sleep_for(kPastLivenessInterval);
  auto after = BackendPid(pool);
  ASSERT_THAT(after, IsOk());
  EXPECT_NE(*after, *before);
}

TEST(PoolPgTest, StatementsWhoseConnectionWasResetAreTriedAgain) {
  const PgSandbox& sb = PgSandbox::Get();
  testing_support::TcpProxy proxy(sb.Var("HOST"), static_cast<uint16_t>(std::stoi(sb.port())));
  Pool pool = MakePool("host=127.0.0.1 port=" + std::to_string(proxy.port()) + " dbname=" +
                       sb.Var("DATABASE") + " user=" + sb.Var("TRUST_USER") + " sslmode=disable");
  auto a = pool.Acquire();
  auto b = pool.Acquire();
  ASSERT_TRUE(a && b);
  pool.Release(std::move(*a));
  pool.Release(std::move(*b));
  ASSERT_EQ(pool.idle_count(), 2u);
  ASSERT_EQ(proxy.connections(), 2);

  // Both idle connections are reset within their liveness interval: the writes fail before
  // anything is sent, so the third try runs on a new connection.
  proxy.ResetAll();
  auto pid = BackendPid(pool);
  ASSERT_THAT(pid, IsOk());
  EXPECT_EQ(proxy.connections(), 3);
  EXPECT_EQ(pool.idle_count(), 1u);

  // A transaction's "begin" is retried the same way.
  proxy.ResetAll();
  auto begun = pool.Run([](Session& s) -> base::Status {
    POSTS_TRY(s.Begin());
    return s.Commit();
  });
  ASSERT_THAT(begun, IsOk());
  EXPECT_EQ(proxy.connections(), 4);
}

}  // namespace
}  // namespace pg
