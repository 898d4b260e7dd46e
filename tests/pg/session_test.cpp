// Statements against scripted servers, for answers a real server never gives.
#include "pg/session.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/fake_pg_server.h"
#include "support/pg_sandbox.h"
#include "support/status_matchers.h"

namespace pg {
namespace {

using testing_support::IsOk;
using namespace std::string_literals;
using testing_support::AuthMsg;
using testing_support::BackendMsg;
using testing_support::Be16;
using testing_support::Be32;
using testing_support::FakePgPeer;
using testing_support::FakePgServer;
using testing_support::ReadyMsgs;

// One result column "id" of type int8, in `format`.
std::string IdColumn(int16_t format) {
  return BackendMsg('T', Be16(1) + "id\0"s + Be32(0) + Be16(0) + Be32(20) + Be16(8) +
                             Be32(0xffffffff) + Be16(static_cast<uint16_t>(format)));
}

// A server that answers the extended protocol plainly, except that its first description of a
// statement claims `first_count` parameters where the statement has 5. Records the statements
// it is asked to close.
struct MiscountingServer {
  uint16_t first_count;
  std::mutex mu;
  std::vector<std::string> closed;
  int describes = 0;

  void operator()(FakePgPeer& peer) {
    peer.ReadStartupPacket();
    peer.Send(AuthMsg(0) + ReadyMsgs());
    std::string answer;
    for (;;) {
      char type;
      std::string body = peer.ReadMessage(type);
      switch (type) {
        case 'P':
          answer += BackendMsg('1', "");
          break;
        case 'D':
          if (body[0] == 'S') {
            uint16_t count = describes++ == 0 ? first_count : 5;
            std::string oids;
            for (uint16_t i = 0; i < count; ++i) oids += Be32(25);
            answer += BackendMsg('t', Be16(count) + oids) + IdColumn(0);
          } else {
            answer += IdColumn(1);
          }
          break;
        case 'B':
          answer += BackendMsg('2', "");
          break;
        case 'E':
          answer += BackendMsg('D', Be16(1) + Be32(8) + "\0\0\0\0\0\0\0\x07"s) +
                    BackendMsg('C', "SELECT 1\0"s);
          break;
        case 'C': {
          std::lock_guard lock(mu);
          closed.push_back(body.substr(1, body.find('\0', 1) - 1));
          answer += BackendMsg('3', "");
          break;
        }
        case 'S':
          peer.Send(answer + BackendMsg('Z', "I"));
          answer.clear();
          break;
        default:
          return;  // Terminate or end of stream
      }
    }
  }
};

TEST(SessionFakeTest, AMiscountedDescriptionIsNeverCached) {
  const std::string sql = "INSERT INTO t VALUES ($1,$2,$3,$4,$5) RETURNING id";
  const std::vector<Value> args(5, Value(std::string("v")));
  for (const char* mode : {"cache_statement", "cache_describe"}) {
    for (uint16_t count : {3, 0, 6}) {
      MiscountingServer script{count};
      FakePgServer server([&](FakePgPeer& peer) { script(peer); });
      auto config = testing_support::ParseIsolated(
          "host=127.0.0.1 sslmode=disable user=alice port=" + std::to_string(server.port()) +
          " default_query_exec_mode=" + mode);
      ASSERT_THAT(config, IsOk());
      auto conn = Connection::Connect(*config);
      ASSERT_THAT(conn, IsOk());
      Session session(std::move(*conn), *config);

      Rows rows;
      auto refused = session.Query(sql, args, rows);
      ASSERT_FALSE(refused) << mode;
      EXPECT_EQ(refused.error().message(),
                "expected " + std::to_string(count) + " arguments, got 5")
          << mode;
      EXPECT_FALSE(session.is_closed());

      // The statement is described afresh and runs; the misdescribed one was closed first.
      auto ran = session.Query(sql, args, rows);
      ASSERT_THAT(ran, IsOk()) << mode << " " << count;
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows.At(0, 0).Uint64().value(), 7u);
      session.Close();
      std::lock_guard lock(script.mu);
      if (std::string_view(mode) == "cache_statement") {
        ASSERT_EQ(script.closed.size(), 1u) << count;
        EXPECT_TRUE(script.closed[0].starts_with("stmtcache_")) << script.closed[0];
        EXPECT_EQ(session.statement_cache().size(), 1u);
      } else {
        EXPECT_TRUE(script.closed.empty());
        EXPECT_EQ(session.description_cache().size(), 1u);
      }
    }
  }
}

}  // namespace
}  // namespace pg
