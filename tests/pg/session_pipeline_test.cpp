// A statement in a transaction of its own against scripted servers: everything is written before
// any answer is read (one round trip), and each failure point ends as a bracket sent step by
// step would.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "pg/client_error.h"
#include "pg/session.h"
#include "support/fake_pg_server.h"
#include "support/pg_sandbox.h"

namespace pg {
namespace {

using namespace std::string_literals;
using testing_support::AuthMsg;
using testing_support::BackendMsg;
using testing_support::ErrorMsg;
using testing_support::FakePgPeer;
using testing_support::FakePgServer;
using testing_support::ReadyMsgs;

std::string Complete(const std::string& tag) { return BackendMsg('C', tag + "\0"s); }
std::string Ready(char status) { return BackendMsg('Z', std::string(1, status)); }

// Answers of the exec mode's pipeline: "begin" (Parse, Bind, Execute), the statement (Parse,
// Bind, Describe portal, Execute) and "commit" (Parse, Bind, Execute), then Sync.
const std::string kBegun = BackendMsg('1', "") + BackendMsg('2', "") + Complete("BEGIN");
const std::string kInserted =
    BackendMsg('1', "") + BackendMsg('2', "") + BackendMsg('n', "") + Complete("INSERT 0 1");
const std::string kCommitBound = BackendMsg('1', "") + BackendMsg('2', "");

// Reads the client's messages up to its first Sync without answering any and records their
// types; then sends `answer` and, unless `hang_up`, answers each simple query with `later` and
// records its text, until the client leaves.
struct PipelineServer {
  std::string answer;
  bool hang_up = false;
  std::string later;
  std::mutex mu;
  std::string types;
  std::vector<std::string> queries;

  void operator()(FakePgPeer& peer) {
    peer.ReadStartupPacket();
    peer.Send(AuthMsg(0) + ReadyMsgs());
    for (;;) {
      char type;
      peer.ReadMessage(type);
      if (type == 0) return;
      std::lock_guard lock(mu);
      types += type;
      if (type == 'S') break;
    }
    peer.Send(answer);
    if (hang_up) return;
    for (;;) {
      char type;
      std::string body = peer.ReadMessage(type);
      if (type != 'Q') return;
      {
        std::lock_guard lock(mu);
        queries.push_back(body.substr(0, body.find('\0')));
      }
      peer.Send(later);
    }
  }
};

TEST(SessionPipelineTest, EachFailurePointEndsAsTheBracketDid) {
  const std::string kGone = "failed to receive message: ";
  const std::string kRolledBack = Complete("ROLLBACK") + Ready('I');
  struct Case {
    const char* name;
    std::string answer;
    bool hang_up;
    std::string later;            // the answer to a following simple query
    std::string statement_error;  // "" when it succeeds; a prefix for read failures
    std::string begin_error;
    std::string end_error;
    std::vector<std::string> queries;  // sent after the pipeline
    bool closed;
    bool begun;
  };
  const Case cases[] = {
      {"committed",
       kBegun + kInserted + kCommitBound + Complete("COMMIT") + Ready('I'),
       false,
       "",
       "",
       "",
       "",
       {},
       false,
       true},
      {"begin fails: nothing else ran and the connection is dropped",
       ErrorMsg("ERROR", "25001", "no begin") + Ready('I'),
       false,
       "",
       "ERROR: no begin (SQLSTATE 25001)",
       "ERROR: no begin (SQLSTATE 25001)",
       "",
       {},
       true,
       false},
      {"statement fails: the commit was skipped and a rollback follows",
       kBegun + BackendMsg('1', "") + ErrorMsg("ERROR", "22P02", "bad value") + Ready('E'),
       false,
       kRolledBack,
       "ERROR: bad value (SQLSTATE 22P02)",
       "",
       "",
       {"rollback"},
       false,
       true},
      {"statement and rollback fail",
       kBegun + BackendMsg('1', "") + ErrorMsg("ERROR", "22P02", "bad value") + Ready('E'),
       false,
       ErrorMsg("ERROR", "XX000", "no rollback") + Ready('E'),
       "ERROR: bad value (SQLSTATE 22P02)",
       "",
       "ERROR: no rollback (SQLSTATE XX000)",
       {"rollback"},
       true,
       true},
      {"commit fails",
       kBegun + kInserted + kCommitBound + ErrorMsg("ERROR", "40001", "could not serialize") +
           Ready('I'),
       false,
       "",
       "",
       "",
       "ERROR: could not serialize (SQLSTATE 40001)",
       {},
       false,
       true},
      {"commit turned into rollback",
       kBegun + kInserted + kCommitBound + Complete("ROLLBACK") + Ready('I'),
       false,
       "",
       "",
       "",
       "commit unexpectedly resulted in rollback",
       {},
       false,
       true},
      {"connection lost after begin", kBegun, true, "", kGone, "", "conn closed", {}, true, true},
      {"connection lost before begin answered", "", true, "", kGone, kGone, "", {}, true, false},
      {"connection lost before the commit answered",
       kBegun + kInserted,
       true,
       "",
       "",
       "",
       kGone,
       {},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineServer script{c.answer, c.hang_up, c.later};
    FakePgServer server([&](FakePgPeer& peer) { script(peer); });
    auto config = testing_support::ParseIsolated(
        "host=127.0.0.1 sslmode=disable user=alice default_query_exec_mode=exec port=" +
        std::to_string(server.port()));
    ASSERT_TRUE(config) << config.error().message();
    auto conn = Connection::Connect(*config);
    ASSERT_TRUE(conn) << conn.error().message();
    // A client that waited for an answer before writing the rest would time out here.
    (*conn)->SetDeadline(Clock::now() + std::chrono::seconds(5));
    Session session(std::move(*conn), *config);

    TransactionEnd end;
    auto tag = session.ExecInTransaction("INSERT INTO t VALUES ($1)",
                                         std::vector<Value>{Value(std::string("x"))}, end);
    if (c.statement_error.empty()) {
      ASSERT_TRUE(tag) << tag.error().message();
      EXPECT_EQ(tag->text, "INSERT 0 1");
    } else {
      ASSERT_FALSE(tag);
      EXPECT_TRUE(tag.error().message().starts_with(c.statement_error)) << tag.error().message();
    }
    EXPECT_EQ(end.begun, c.begun);
    if (c.begin_error.empty()) {
      EXPECT_FALSE(end.begin_error) << end.begin_error->message();
    } else {
      ASSERT_TRUE(end.begin_error);
      EXPECT_TRUE(end.begin_error->message().starts_with(c.begin_error))
          << end.begin_error->message();
    }
    if (c.end_error.empty()) {
      EXPECT_FALSE(end.end_error) << end.end_error->message();
    } else {
      ASSERT_TRUE(end.end_error);
      EXPECT_TRUE(end.end_error->message().starts_with(c.end_error)) << end.end_error->message();
    }
    EXPECT_EQ(session.is_closed(), c.closed);
    if (!c.closed) {
      EXPECT_EQ(session.transaction_status(), 'I');
    }
    session.Close();
    std::lock_guard lock(script.mu);
    EXPECT_EQ(script.types, "PBEPBDEPBES");
    EXPECT_EQ(script.queries, c.queries);
  }
}

}  // namespace
}  // namespace pg
