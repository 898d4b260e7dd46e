// DB::Write against the real server in every statement mode: the statement travels between
// "begin" and "commit" as the server's own log shows, a failure anywhere commits nothing, and a
// "begin" that reached no server is tried again on another connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "orm/db.h"
#include "orm/pg_fixture.h"
#include "pg/client_error.h"
#include "pg/pool.h"
#include "pg/settings/conn_config.h"
#include "pg/wire/server_error.h"
#include "support/tcp_proxy.h"

namespace orm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh database from StorageTest. The `once` table already holds k = 1, and its
// unique check is deferred to commit, so a second 1 is accepted by the INSERT and refused only by
// "commit".
class WriteTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    testing::StorageTest::SetUp();
    Sql("CREATE TABLE items (id bigserial PRIMARY KEY, n int8 NOT NULL);\n"
        "CREATE TABLE once (k int8, CONSTRAINT one_k UNIQUE (k) DEFERRABLE INITIALLY DEFERRED);\n"
        "INSERT INTO once VALUES (1);");
    // Takes and discards what the server log holds so far, so the first SentEvents of a test
    // starts after setup.
    Sent();
  }
  // Builds a DB on the test database as the application role over the given host settings, sharing
  // the fixture's statement log. A configuration that does not parse throws, so the test fails
  // instead of running without a handle.
  std::unique_ptr<DB> Open(const std::string& settings) {
    auto config =
        testing_support::ParseIsolated(settings + " user=" + std::string(testing::kAppUser) +
                                       " dbname=" + database_ + " sslmode=disable");
    if (!config) throw std::runtime_error(config.error().message());
    return std::make_unique<DB>(std::move(*config), *statement_log_);
  }
  std::unique_ptr<DB> OpenInMode(const std::string& mode) {
    return Open("host=" + testing::SandboxVar("SOCKET_DIR") +
                " port=" + testing::SandboxVar("PORT") + " default_query_exec_mode=" + mode);
  }
  // psql's unaligned output of count and sum, e.g. one row with n = 5 gives "1|5"; coalesce makes
  // an empty table "0|0" rather than a blank sum.
  std::string Items() { return Sql("SELECT count(*), coalesce(sum(n), 0) FROM items"); }
};

// A new DB per mode, so no prepared or described statement carries over; TRUNCATE and Sent() give
// each mode an empty table and an empty log.
TEST_F(WriteTest, EveryModeCommitsOrRollsBackTheOneStatement) {
  for (const char* mode :
       {"cache_statement", "cache_describe", "describe_exec", "exec", "simple_protocol"}) {
    SCOPED_TRACE(mode);
    Sql("TRUNCATE items;");
    auto db = OpenInMode(mode);
    Sent();

    uint64_t id = 0;
    auto written = db->Write([&](Operation& op) -> base::Status {
      POSTS_TRY_ASSIGN(pg::Rows rows,
                       op.Query("INSERT INTO items (n) VALUES ($1) RETURNING id", {int64_t{5}}));
      POSTS_TRY_ASSIGN(id, rows.At(0, 0).Uint64());
      return {};
    });
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_GT(id, 0u);
    std::vector<testing::ServerEvent> events = SentEvents();
    // Exactly three statements from the application role: the one INSERT sits alone between
    // "begin" and "commit".
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].sql, "begin");
    EXPECT_THAT(events[1].sql, StartsWith("INSERT INTO items"));
    EXPECT_EQ(events[2].sql, "commit");
    EXPECT_EQ(Items(), "1|5");

    // Refused by the server once "begin" went through: rolled back, the connection kept idle.
    auto refused = db->Write([&](Operation& op) -> base::Status {
      // A text parameter for an int8 column, which the server rejects.
      POSTS_TRY(op.Exec("INSERT INTO items (n) VALUES ($1)", {std::string("abc")}));
      return {};
    });
    ASSERT_FALSE(refused);
    EXPECT_NE(pg::AsServerError(refused.error()), nullptr) << refused.error().message();
    events = SentEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].sql, "begin");
    EXPECT_FALSE(events[1].error.empty());
    // "commit" is still sent after the failure; the server ends the failed block without keeping
    // anything, as the unchanged count shows.
    EXPECT_EQ(events[2].sql, "commit");
    EXPECT_EQ(Items(), "1|5");
    EXPECT_EQ(db->pool().idle_count(), 1u);

    // A second statement is refused unsent; the first one stands.
    auto twice = db->Write([&](Operation& op) -> base::Status {
      POSTS_TRY(op.Exec("INSERT INTO items (n) VALUES ($1)", {int64_t{2}}));
      POSTS_TRY(op.Exec("INSERT INTO items (n) VALUES ($1)", {int64_t{3}}));
      return {};
    });
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "a write sends one statement");
    // The first INSERT committed and the second never ran: count 1 + 1 = 2, sum 5 + 2 = 7.
    EXPECT_EQ(Items(), "2|7");
  }
}

// The INSERT itself succeeds because the constraint is deferred; 23505 arrives at "commit", and
// that is the error Write returns. `line` is the line of the Write call, which the statement log's
// entry names.
TEST_F(WriteTest, AFailedCommitIsTheOperationsErrorAndTraced) {
  const int line = __LINE__ + 1;
  auto written = db_->Write([&](Operation& op) -> base::Status {
    POSTS_TRY(op.Exec("INSERT INTO once VALUES ($1)", {int64_t{1}}));
    return {};
  });
  ASSERT_FALSE(written);
  const pg::ServerError* server = pg::AsServerError(written.error());
  ASSERT_NE(server, nullptr) << written.error().message();
  EXPECT_EQ(server->code, "23505");
  EXPECT_EQ(Sql("SELECT count(*) FROM once"), "1");
  EXPECT_EQ(db_->pool().idle_count(), 1u);
  EXPECT_THAT(StatementLogText(), HasSubstr(std::string(__FILE__) + ":" + std::to_string(line)));
  EXPECT_THAT(StatementLogText(), HasSubstr("(SQLSTATE 23505)"));
  EXPECT_THAT(StatementLogText(), HasSubstr("INSERT INTO once VALUES (1)"));
}

// The statement ends its own server session. The error joins the server's FATAL message with "conn
// closed", and the broken connection is not returned to the pool.
TEST_F(WriteTest, ASessionEndedMidWayFailsAsTheStepwiseBracketDid) {
  auto written = db_->Write([&](Operation& op) -> base::Status {
    POSTS_TRY(op.Query("SELECT pg_terminate_backend(pg_backend_pid())"));
    return {};
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "FATAL: terminating connection due to administrator command (SQLSTATE 57P01); conn "
            "closed");
  EXPECT_EQ(written.error().kind(), pg::kJoinedErrorKind);
  EXPECT_EQ(db_->pool().idle_count(), 0u);
}

// The connection opened by the first query goes through the proxy; ResetAll cuts it while it sits
// idle, so "begin" fails on it. Write then opens a second connection through the proxy and the row
// lands there.
TEST_F(WriteTest, ABeginThatReachedNoServerIsTriedOnAnotherConnection) {
  testing_support::TcpProxy proxy(testing::SandboxVar("HOST"),
                                  static_cast<uint16_t>(std::stoi(testing::SandboxVar("PORT"))));
  auto db = Open("host=127.0.0.1 port=" + std::to_string(proxy.port()));
  ASSERT_TRUE(db->Query("SELECT 1"));
  ASSERT_EQ(db->pool().idle_count(), 1u);
  proxy.ResetAll();
  auto written = db->Write([&](Operation& op) -> base::Status {
    POSTS_TRY(op.Exec("INSERT INTO items (n) VALUES ($1)", {int64_t{9}}));
    return {};
  });
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(proxy.connections(), 2);
  EXPECT_EQ(Items(), "1|9");
}

}  // namespace
}  // namespace orm
