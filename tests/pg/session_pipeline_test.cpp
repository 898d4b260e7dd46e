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

// Answers of the exec mode's pipeline: "begin" (Parse, Bind, Execute), then the statement
// (Parse, Bind, Describe portal, Execute), Sync, and the commit's query.
const std::string kBegun = BackendMsg('1', "") + BackendMsg('2', "") + Complete("BEGIN");
const std::string kInserted =
    BackendMsg('1', "") + BackendMsg('2', "") + BackendMsg('n', "") + Complete("INSERT 0 1");

// Reads the client's messages up to its first simple query without answering any, records their
// types and the query's text, then sends `answer` and, unless `hang_up`, serves until the end.
struct PipelineServer {
  std::string answer;
  bool hang_up = false;
  std::mutex mu;
  std::string types;
  std::string query;

  void operator()(FakePgPeer& peer) {
    peer.ReadStartupPacket();
    peer.Send(AuthMsg(0) + ReadyMsgs());
    for (;;) {
      char type;
      std::string body = peer.ReadMessage(type);
      if (type == 0) return;
      std::lock_guard lock(mu);
      types += type;
      if (type == 'Q') {
        query = body.substr(0, body.find('\0'));
        break;
      }
    }
    peer.Send(answer);
    if (!hang_up) peer.WaitForClose();
  }
};

TEST(SessionPipelineTest, EachFailurePointEndsAsTheBracketDid) {
  const std::string kGone = "failed to receive message: ";
  struct Case {
    const char* name;
    std::string answer;
    bool hang_up;
    std::string statement_error;  // "" when it succeeds; a prefix for read failures
    std::string begin_error;
    std::string end_error;
    bool closed;
    bool begun;
  };
  const Case cases[] = {
      {"committed", kBegun + kInserted + Ready('T') + Complete("COMMIT") + Ready('I'), false, "",
       "", "", false, true},
      {"begin fails: the statement was skipped and the connection is dropped",
       ErrorMsg("ERROR", "25001", "no begin") + Ready('I') + Complete("COMMIT") + Ready('I'), false,
       "ERROR: no begin (SQLSTATE 25001)", "ERROR: no begin (SQLSTATE 25001)", "", true, false},
      {"statement fails: the commit answers ROLLBACK",
       kBegun + BackendMsg('1', "") + ErrorMsg("ERROR", "22P02", "bad value") + Ready('E') +
           Complete("ROLLBACK") + Ready('I'),
       false, "ERROR: bad value (SQLSTATE 22P02)", "", "", false, true},
      {"commit fails",
       kBegun + kInserted + Ready('T') + ErrorMsg("ERROR", "40001", "could not serialize") +
           Ready('I'),
       false, "", "", "ERROR: could not serialize (SQLSTATE 40001)", false, true},
      {"commit turned into rollback",
       kBegun + kInserted + Ready('T') + Complete("ROLLBACK") + Ready('I'), false, "", "",
       "commit unexpectedly resulted in rollback", false, true},
      {"connection lost after begin", kBegun, true, kGone, "", "conn closed", true, true},
      {"connection lost before begin answered", "", true, kGone, kGone, "", true, false},
      {"connection lost before the commit answered", kBegun + kInserted + Ready('T'), true, "", "",
       kGone, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineServer script{c.answer, c.hang_up};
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
    {
      std::lock_guard lock(script.mu);
      EXPECT_EQ(script.types, "PBEPBDESQ");
      EXPECT_EQ(script.query, "commit");
    }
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
  }
}

}  // namespace
}  // namespace pg
