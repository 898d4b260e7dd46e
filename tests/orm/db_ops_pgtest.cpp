// DB operations against the real server: the statement log's entries byte for byte (fixed clocks),
// and the transaction bracket with its commit, rollback and joined errors.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

#include "base/time.h"
#include "orm/db.h"
#include "pg/pool.h"
#include "pg/settings/conn_config.h"
#include "support/pg_sandbox.h"
#include "support/pipe_capture.h"
#include "support/status_matchers.h"

namespace orm {
namespace {

using testing_support::HasErrorMessage;
using testing_support::IsOk;

using testing_support::PgSandbox;

// Each log entry opens with a CRLF and the fixed wall clock 1700000000 shown in UTC.
constexpr std::string_view kStamp = "\r\n2023/11/14 22:13:20 ";

class DbOpsTest : public ::testing::Test {
 protected:
  // TZ=UTC makes the stamp's local time UTC. ForgetLocalOffsets follows each tzset, and TearDown
  // undoes both.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    base::ForgetLocalOffsets();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
    base::ForgetLocalOffsets();
  }

  // A DB whose every operation appears to take `elapsed`.
  std::unique_ptr<DB> Open(std::chrono::microseconds elapsed) {
    StatementLog::Options o;
    o.fd = capture_.fd();
    o.wall_clock = [] { return std::time_t{1700000000}; };  // 2023/11/14 22:13:20 UTC
    // Each reading returns elapsed times the number of earlier readings, so two consecutive
    // readings are elapsed apart: with 1500 µs an entry shows [1.500ms].
    o.clock = [elapsed, calls = 0]() mutable {
      return std::chrono::steady_clock::time_point(elapsed * (calls++));
    };
    log_ = std::make_unique<StatementLog>(o);
    const PgSandbox& sb = PgSandbox::Get();
    // Connects as the sandbox superuser over its socket; a parse failure throws because Open
    // returns no status.
    auto config = testing_support::ParseIsolated(sb.SocketDsn("user=" + sb.Var("SUPERUSER")));
    if (!config) throw std::runtime_error(config.error().message());
    return std::make_unique<DB>(std::move(*config), *log_);
  }
  std::string Output() { return capture_.Take(); }
  // The file:line form that the log prints for the caller.
  static std::string Here(int line) { return std::string(__FILE__) + ":" + std::to_string(line); }

  testing_support::PipeCapture capture_;
  std::unique_ptr<StatementLog> log_;
};

// The failed insert's entry holds the red caller line, the server error with its SQLSTATE, the
// elapsed time and rows:0. Then comes the statement with its arguments inlined: the quote in it's
// is escaped with a backslash, and the instant prints in UTC to milliseconds, so 123456789 ns
// becomes .123.
TEST_F(DbOpsTest, AFailedStatementIsWrittenWithItsArgumentsAtTheCallersLine) {
  auto db = Open(std::chrono::microseconds(1500));
  // The call starts on the next line, and that is the line the log names.
  const int line = __LINE__ + 1;
  auto inserted = db->Exec(R"(INSERT INTO "no_such_table" ("title","created_at") VALUES ($1,$2))",
                           {std::string("it's"), base::Instant{1700000000, 123456789, 0}});
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().message(),
            "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  EXPECT_EQ(Output(),
            std::string(kStamp) + "\x1b[31;1m" + Here(line) +
                " \x1b[35;1mERROR: relation \"no_such_table\" does not exist (SQLSTATE "
                "42P01)\n\x1b[0m\x1b[33m[1.500ms] \x1b[34;1m[rows:0]\x1b[0m INSERT INTO "
                "\"no_such_table\" (\"title\",\"created_at\") VALUES ('it\\'s','2023-11-14 "
                "22:13:20.123')\n");
}

// Run's lambda fails on its own after a query that returned no rows; the entry shows that error
// with the last statement, its argument inlined as '7'.
TEST_F(DbOpsTest, AnOperationsOwnErrorIsTracedWithItsLastStatement) {
  auto db = Open(std::chrono::microseconds(250));
  const int line = __LINE__ + 1;
  auto found = db->Run([](Operation& s) -> base::Status {
    POSTS_TRY_ASSIGN(pg::Rows rows, s.Query("SELECT 1 WHERE $1::int8 < 0", {std::string("7")}));
    if (rows.empty()) return base::Fail("record not found");
    return {};
  });
  ASSERT_FALSE(found);
  EXPECT_EQ(Output(), std::string(kStamp) + "\x1b[31;1m" + Here(line) +
                          " \x1b[35;1mrecord not found\n\x1b[0m\x1b[33m[0.250ms] "
                          "\x1b[34;1m[rows:0]\x1b[0m SELECT 1 WHERE '7'::int8 < 0\n");
}

// An operation taking exactly 200 ms writes nothing.
TEST_F(DbOpsTest, SlowOperationsAreWrittenAndFastOnesAreNot) {
  auto fast = Open(std::chrono::milliseconds(200));
  ASSERT_TRUE(fast->Query("SELECT generate_series(1, 2)"));
  EXPECT_EQ(Output(), "");
}

// At 250 ms the read is logged as slow with its row count; the int64 argument is inlined unquoted,
// as 2.
TEST_F(DbOpsTest, ASlowReadShowsItsRowCount) {
  auto slow = Open(std::chrono::milliseconds(250));
  const int line = __LINE__ + 1;
  auto rows = slow->Query("SELECT generate_series(1, $1::int)", {int64_t{2}});
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_EQ(Output(), std::string(kStamp) + "\x1b[32m" + Here(line) +
                          " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[250.000ms] "
                          "\x1b[33m[rows:2]\x1b[35m SELECT generate_series(1, 2::int)\x1b[0m\n");
}

// Each test starts from an empty tx_items table, on a DB whose operations appear to take 100 µs.
class TransactionTest : public DbOpsTest {
 protected:
  void SetUp() override {
    DbOpsTest::SetUp();
    db_ = Open(std::chrono::microseconds(100));
    ASSERT_TRUE(db_->Exec("DROP TABLE IF EXISTS tx_items"));
    ASSERT_TRUE(db_->Exec("CREATE TABLE tx_items (id bigserial PRIMARY KEY, title text)"));
  }
  int64_t Count() {
    auto rows = db_->Query("SELECT count(*) FROM tx_items");
    // Returns -1 when the count query fails or its value is not an int64.
    return rows ? rows->At(0, 0).Int64().value_or(-1) : -1;
  }
  std::unique_ptr<DB> db_;
};

// The same backend PID before and after the insert shows the bracket holds one connection. After
// the commit, that connection is back in the pool as its only idle one, and nothing is logged.
TEST_F(TransactionTest, CommitsOnOneConnection) {
  uint64_t id = 0;
  auto written = db_->Transaction([&](Operation& s) -> base::Status {
    EXPECT_TRUE(s.in_transaction());
    POSTS_TRY_ASSIGN(pg::Rows pid, s.Query("SELECT pg_backend_pid()"));
    POSTS_TRY_ASSIGN(pg::Rows rows, s.Query("INSERT INTO tx_items (title) VALUES ($1) RETURNING id",
                                            {std::string("a")}));
    POSTS_TRY_ASSIGN(id, rows.At(0, 0).Uint64());
    POSTS_TRY_ASSIGN(pg::Rows again, s.Query("SELECT pg_backend_pid()"));
    EXPECT_EQ(pid.At(0, 0).Int64().value(), again.At(0, 0).Int64().value());
    return {};
  });
  ASSERT_THAT(written, IsOk());
  EXPECT_GT(id, 0u);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(db_->pool().idle_count(), 1u);
  EXPECT_EQ(Output(), "");
}

// The body's own error rolls the insert back. SetStatement only names the statement shown in the
// log entry, which is never run, and the connection returns to the pool.
TEST_F(TransactionTest, AFailedBodyIsRolledBack) {
  const int line = __LINE__ + 1;
  auto written = db_->Transaction([&](Operation& s) -> base::Status {
    POSTS_TRY(s.Exec("INSERT INTO tx_items (title) VALUES ($1)", {std::string("gone")}));
    s.SetStatement("UPDATE tx_items SET title=$1", {std::string("x")});
    return base::Fail("WHERE conditions required");
  });
  ASSERT_THAT(written, HasErrorMessage("WHERE conditions required"));
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(db_->pool().idle_count(), 1u);
  EXPECT_EQ(Output(), std::string(kStamp) + "\x1b[31;1m" + Here(line) +
                          " \x1b[35;1mWHERE conditions required\n\x1b[0m\x1b[33m[0.100ms] "
                          "\x1b[34;1m[rows:0]\x1b[0m UPDATE tx_items SET title='x'\n");
}

// The failed insert leaves the server transaction aborted, so COMMIT ends in a rollback and the
// bracket fails even though the body returned success.
TEST_F(TransactionTest, ACommitTurnedIntoRollbackFails) {
  auto written = db_->Transaction([&](Operation& s) -> base::Status {
    POSTS_TRY(s.Exec("INSERT INTO tx_items (title) VALUES ($1)", {std::string("gone")}));
    EXPECT_FALSE(s.Exec("INSERT INTO tx_items (id) VALUES ($1)", {std::string("abc")}));
    return {};  // the failed statement's error is dropped: the commit still reports it
  });
  ASSERT_THAT(written, HasErrorMessage("commit unexpectedly resulted in rollback"));
  EXPECT_EQ(Count(), 0);
}

// Terminating the backend makes the query fail with FATAL, and the rollback then fails on the
// closed connection. Both messages are joined with "; " under pg::kJoinedErrorKind. The dead
// connection is not returned to the pool, so Count runs on another connection.
TEST_F(TransactionTest, AFailedRollbackIsJoinedToTheFirstError) {
  auto written = db_->Transaction([&](Operation& s) -> base::Status {
    POSTS_TRY(s.Exec("INSERT INTO tx_items (title) VALUES ($1)", {std::string("gone")}));
    // The server ends this session in the middle of the bracket.
    POSTS_TRY(s.Query("SELECT pg_terminate_backend(pg_backend_pid())"));
    return {};
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "FATAL: terminating connection due to administrator command (SQLSTATE 57P01); conn "
            "closed");
  EXPECT_EQ(written.error().kind(), pg::kJoinedErrorKind);
  EXPECT_EQ(db_->pool().idle_count(), 0u);
  EXPECT_EQ(Count(), 0);
}

}  // namespace
}  // namespace orm
