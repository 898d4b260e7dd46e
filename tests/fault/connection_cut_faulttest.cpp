// The function reaching its database through a TCP relay that cuts every connection while a
// statement is under way. The statement is held at a known point by a lock this test owns (a
// table lock holds a statement, an advisory lock taken by a deferred trigger holds the commit),
// so each cut lands where the case says. The request answers 500 with the error document, the
// process goes on, the next request succeeds on a new connection, and the table shows each write
// at most once: a write sends "commit" together with its statement, so a cut while the statement
// is held leaves the outcome unknown (the server may still commit what it had received), as a cut
// while the server was committing does; a read changes nothing.
// A statement the server cancels instead (pg_cancel_backend) answers 500 with the server's report,
// and its connection serves on.
#include <gtest/gtest.h>

#include <future>

#include "fault_fixture.h"
#include "support/tcp_proxy.h"

namespace fault_test {
namespace {

constexpr std::string_view kApp = "fault-cut";
constexpr std::string_view kCommitGateKey = "4715";

struct Case {
  std::string name;
  // Statements of the test's own session that hold the function's statement.
  std::string hold;
  // The held statement as the server shows it (pg_stat_activity.query, a prefix).
  std::string held_query;
  std::function<httplib::Result(Function&)> request;
  // The table's state afterwards, as a query answering "t".
  std::string check;
};

// With and without TLS between the function and the server.
class ConnectionCut : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = FreshDatabase("fault_cut");
    const auto& sandbox = testing_support::PgSandbox::Get();
    proxy_ = std::make_unique<testing_support::TcpProxy>(
        "127.0.0.1", static_cast<uint16_t>(std::stoi(sandbox.port())));
    function_ = std::make_unique<Function>(
        "fault_cut", "postgres://postgres@127.0.0.1:" + std::to_string(proxy_->port()) + "/" + db_ +
                         "?sslmode=" + GetParam() + "&application_name=" + std::string(kApp));
    sql_ = std::make_unique<SqlSession>(SharedDsn(db_));
    holder_ = std::make_unique<SqlSession>(SharedDsn(db_));
  }

  // Runs `request` while `hold` holds it at `held_query`, cuts the relay there, then lets the
  // server go on and waits until the function's old session has ended.
  httplib::Result CutWhileHeld(const Case& c) {
    holder_->Exec("BEGIN; " + c.hold);
    auto answer = std::async(std::launch::async, [&] { return c.request(*function_); });
    std::string held_pid;
    bool held = Eventually([&] {
      held_pid = sql_->Value(
          "SELECT pid FROM pg_stat_activity WHERE application_name = '" + std::string(kApp) +
          "' AND wait_event_type = 'Lock' AND query ILIKE '" + c.held_query + "%'");
      return !held_pid.empty();
    });
    EXPECT_TRUE(held) << function_->Log();
    proxy_->CutAll();
    httplib::Result result = answer.get();
    holder_->Exec("ROLLBACK");
    EXPECT_TRUE(Eventually([&] {
      return sql_->Value("SELECT count(*) FROM pg_stat_activity WHERE pid = " + held_pid) == "0";
    }));
    return result;
  }

  std::string db_;
  std::unique_ptr<testing_support::TcpProxy> proxy_;
  std::unique_ptr<Function> function_;
  std::unique_ptr<SqlSession> sql_;
  std::unique_ptr<SqlSession> holder_;
};

TEST_P(ConnectionCut, CutMidStatementAnswers500ThenTheNextRequestSucceeds) {
  auto seed = function_->Create("seed");
  ASSERT_TRUE(seed);
  ASSERT_EQ(seed->status, 201) << seed->body << function_->Log();
  std::string id = IdOf(seed->body);
  const auto processes = function_->Processes();
  // The commit of an insert waits for an advisory lock while this test holds it.
  sql_->Exec(
      "CREATE FUNCTION commit_gate() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
      "pg_advisory_xact_lock_shared(" +
      std::string(kCommitGateKey) +
      "); RETURN NULL; END $$; CREATE CONSTRAINT TRIGGER commit_gate AFTER INSERT ON posts "
      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION commit_gate()");

  const std::string writes_held = "LOCK TABLE posts IN EXCLUSIVE MODE";
  std::string lost = Unique("lost");
  std::string in_doubt = Unique("in-doubt");
  const Case cases[] = {
      {"insert", writes_held, "INSERT", [&](Function& f) { return f.Create(lost); },
       "(SELECT count(*) <= 1 FROM posts WHERE title = '" + lost + "')"},
      {"update", writes_held, "UPDATE", [&](Function& f) { return f.Update(id, "changed"); },
       "(SELECT title IN ('seed', 'changed') FROM posts WHERE id = " + id + ")"},
      {"delete", writes_held, "UPDATE",
       [&](Function& f) { return f.Delete("/api/v1/posts/" + id); },
       // A soft delete keeps the row and its fields whether or not it was committed.
       "(SELECT count(*) = 1 AND bool_and(title IN ('seed', 'changed')) FROM posts WHERE id = " +
           id + ")"},
      {"list", "LOCK TABLE posts IN ACCESS EXCLUSIVE MODE", "SELECT",
       [&](Function& f) { return f.Get("/api/v1/posts/"); }, "true"},
      {"commit", "SELECT pg_advisory_xact_lock(" + std::string(kCommitGateKey) + ")", "commit",
       [&](Function& f) { return f.Create(in_doubt); },
       "(SELECT count(*) = 1 FROM posts WHERE title = '" + in_doubt + "')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int connections = proxy_->connections();
    auto answer = CutWhileHeld(c);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, kClientErrorBody);
    EXPECT_EQ(sql_->Value("SELECT " + c.check), "t");

    // The next request runs on a new connection and succeeds.
    std::string title = Unique("after-" + c.name);
    auto next = function_->Create(title);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 201) << next->body << function_->Log();
    EXPECT_EQ(sql_->Value("SELECT count(*) FROM posts WHERE title = '" + title + "'"), "1");
    EXPECT_EQ(proxy_->connections(), connections + 1);
  }
  EXPECT_EQ(function_->Processes(), processes);
  EXPECT_EQ(function_->ColdStarts(), 1) << function_->Log();
}

TEST_P(ConnectionCut, AResetWhileIdleIsMetByTheNextStatementOnANewConnection) {
  auto seed = function_->Create("seed");
  ASSERT_TRUE(seed);
  ASSERT_EQ(seed->status, 201) << seed->body << function_->Log();
  const std::vector<std::pair<std::string, std::function<httplib::Result(Function&)>>> requests = {
      {"create", [](Function& f) { return f.Create("after reset"); }},
      {"list", [](Function& f) { return f.Get("/api/v1/posts/"); }},
  };
  for (const auto& [name, request] : requests) {
    SCOPED_TRACE(name);
    int connections = proxy_->connections();
    // The pooled connection's first write then fails at once, with nothing sent: the statement
    // is tried again on a new connection.
    proxy_->ResetAll();
    auto answer = request(*function_);
    ASSERT_TRUE(answer);
    EXPECT_LT(answer->status, 300) << answer->body << function_->Log();
    EXPECT_EQ(proxy_->connections(), connections + 1);
  }
  EXPECT_EQ(sql_->Value("SELECT count(*) FROM posts WHERE title = 'after reset'"), "1");
  EXPECT_EQ(function_->ColdStarts(), 1) << function_->Log();
}

TEST_P(ConnectionCut, ACancelledStatementAnswers500AndItsConnectionServesOn) {
  auto seed = function_->Create("seed");
  ASSERT_TRUE(seed);
  ASSERT_EQ(seed->status, 201) << seed->body << function_->Log();
  int connections = proxy_->connections();
  holder_->Exec("BEGIN; LOCK TABLE posts IN EXCLUSIVE MODE");
  std::string title = Unique("cancelled");
  auto answer = std::async(std::launch::async, [&] { return function_->Create(title); });
  ASSERT_TRUE(Eventually([&] {
    return sql_->Value(
               "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE "
               "application_name = '" +
               std::string(kApp) + "' AND wait_event_type = 'Lock'") == "t";
  })) << function_->Log();
  auto cancelled = answer.get();
  holder_->Exec("ROLLBACK");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 500);
  EXPECT_TRUE(
      IsServerError(cancelled->body, "ERROR", "57014", "canceling statement due to user request"));
  EXPECT_EQ(sql_->Value("SELECT count(*) FROM posts WHERE title = '" + title + "'"), "0");

  auto next = function_->Create(title);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 201) << next->body;
  EXPECT_EQ(sql_->Value("SELECT count(*) FROM posts WHERE title = '" + title + "'"), "1");
  EXPECT_EQ(proxy_->connections(), connections);
}

INSTANTIATE_TEST_SUITE_P(Tls, ConnectionCut, ::testing::Values("disable", "require"),
                         [](const auto& info) { return "sslmode_" + info.param; });

}  // namespace
}  // namespace fault_test
