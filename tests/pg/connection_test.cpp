// The connect procedure against scripted servers, for what a real PostgreSQL server never does,
// and against peers that do not answer or do not exist.
#include "pg/connection.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "support/fake_pg_server.h"
#include "support/pg_sandbox.h"
#include "support/status_matchers.h"
#include "support/tcp_proxy.h"

namespace pg {
namespace {

using testing_support::HasError;
using testing_support::HasErrorMessage;
using testing_support::IsOk;

using namespace std::string_literals;
using testing_support::AuthMsg;
using testing_support::BackendMsg;
using testing_support::Be32;
using testing_support::ErrorMsg;
using testing_support::FakePgPeer;
using testing_support::FakePgServer;
using testing_support::ReadyMsgs;

// A parse failure is returned as the same error type Connect gives, so each test checks one result
// whichever step failed.
base::Result<std::unique_ptr<Connection>> ConnectTo(const std::string& dsn) {
  auto config = testing_support::ParseIsolated(dsn);
  if (!config) return std::unexpected(config.error());
  return Connection::Connect(*config);
}

// The settings come last, so each test adds its own sslmode, password or other keys to the fixed
// host, port and user.
std::string FakeDsn(const FakePgServer& server, const std::string& settings) {
  return "host=127.0.0.1 port=" + std::to_string(server.port()) + " user=alice " + settings;
}

// The expected text names host, user and an empty database but no port, so it is the same for
// every fake server.
std::string Prefix(const FakePgServer&) {
  return "failed to connect to `host=127.0.0.1 user=alice database=`: ";
}

// The handler answers authentication-ok plus ReadyMsgs; the server_version, process id, secret key
// and idle status checked below come from those messages.
TEST(ConnectFakeTest, StartupCarriesRuntimeParametersThenUserThenDatabase) {
  std::vector<std::string> packets;
  FakePgServer server([&](FakePgPeer& peer) {
    packets.push_back(peer.ReadStartupPacket());
    peer.Send(AuthMsg(0) + ReadyMsgs());
    // Holding the peer open until the client closes keeps the connection alive while its fields
    // are checked; leaving the scope closes it.
    peer.WaitForClose();
  });
  {
    // With sslmode=disable no SSL request precedes the startup packet, so the first packet read is
    // the startup packet itself.
    auto conn = ConnectTo(FakeDsn(server, "sslmode=disable search_path=s application_name=app"));
    ASSERT_THAT(conn, IsOk());
    EXPECT_EQ((*conn)->parameter("server_version"), "15.0");
    EXPECT_EQ((*conn)->process_id(), 42);
    EXPECT_EQ((*conn)->secret_key(), 7);
    EXPECT_EQ((*conn)->transaction_status(), 'I');
    EXPECT_FALSE((*conn)->is_tls());
  }
  {
    // The key is sent with its odd case and its value unchanged, and no default client_encoding is
    // added.
    auto conn = ConnectTo(FakeDsn(server, "sslmode=disable dbname=db Client_Encoding=utf-8"));
    ASSERT_THAT(conn, IsOk());
  }
  // Asserting the count first keeps the indexing below in range.
  ASSERT_EQ(packets.size(), 2u);
  // application_name comes before search_path although the connection string names them the other
  // way round, and client_encoding UTF8 is added before user.
  EXPECT_EQ(packets[0],
            "\x00\x03\x00\x00"s +
                "application_name\0app\0search_path\0s\0client_encoding\0UTF8\0user\0alice\0\0"s);
  // UTF-8 unless the connection string names an encoding itself.
  EXPECT_EQ(packets[1],
            "\x00\x03\x00\x00"s + "Client_Encoding\0utf-8\0user\0alice\0database\0db\0\0"s);
}

// The acceptance byte and the extra bytes arrive in one write, so the client must notice data
// already buffered before the handshake starts.
TEST(ConnectFakeTest, BytesAfterTheSslAnswerAreRefused) {
  FakePgServer server([](FakePgPeer& peer) {
    peer.ReadStartupPacket();
    peer.Send("S"s + "injected");
    peer.WaitForClose();
  });
  auto conn = ConnectTo(FakeDsn(server, "sslmode=require"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            Prefix(server) + "tls error (received unencrypted data after SSL response)");
}

// Under require a refusal ends the attempt instead of falling back to plain text.
TEST(ConnectFakeTest, RefusedTlsUnderRequire) {
  FakePgServer server([](FakePgPeer& peer) {
    peer.ReadStartupPacket();
    peer.Send("N");
    peer.WaitForClose();
  });
  auto conn = ConnectTo(FakeDsn(server, "sslmode=require"));
  ASSERT_THAT(conn, HasError(kConnectErrorKind,
                             Prefix(server) + "tls error (server refused TLS connection)"));
}

// Authentication codes follow the protocol: 0 ok, 3 cleartext, 7 GSS, 9 SSPI, 10 SASL; 9999
// matches none. The absurd length is 0x7fffffff, reported as 2147483647.
TEST(ConnectFakeTest, MessagesAServerNeverSends) {
  struct Case {
    const char* name;
    std::string answer;
    std::string failure;
  };
  const Case cases[] = {
      {"row before authentication", BackendMsg('D', "\0\0"s), "received unexpected message"},
      {"ready before authentication", BackendMsg('Z', "I"), "received unexpected message"},
      {"second authentication", AuthMsg(0) + AuthMsg(3), "received unexpected message"},
      {"unknown authentication", AuthMsg(9999), "received unexpected message"},
      {"absurd length", "R"s + Be32(0x7fffffff),
       "failed to receive message (received Authentication message with invalid length "
       "2147483647)"},
      {"malformed", BackendMsg('R', "\0\0"s),
       "failed to receive message (received malformed "
       "Authentication message)"},
      {"end of stream", "", "failed to receive message (unexpected EOF)"},
      {"endless parameter reports",
       AuthMsg(0) +
           [] {
             // Distinct names p0 to p299 make the 300 reports all different, so the refusal is
             // about their number, not repeats.
             std::string reports;
             for (int i = 0; i < 300; ++i) {
               reports += BackendMsg('S', "p" + std::to_string(i) + "\0v\0"s);
             }
             return reports;
           }(),
       "failed to receive message (received too many ParameterStatus messages)"},
      {"gss", AuthMsg(7), "failed GSS auth (no GSSAPI provider available)"},
      {"sspi", AuthMsg(9), "failed GSS auth (no GSSAPI provider available)"},
      {"no scram", AuthMsg(10, "SCRAM-SHA-256-PLUS\0\0"s),
       "failed SASL auth (server does not support SCRAM-SHA-256)"},
  };
  for (const Case& c : cases) {
    FakePgServer server([&](FakePgPeer& peer) {
      peer.ReadStartupPacket();
      // An empty answer sends nothing; the handler returns and the peer closes, which the client
      // sees as end of stream.
      if (!c.answer.empty()) peer.Send(c.answer);
    });
    auto conn = ConnectTo(FakeDsn(server, "sslmode=disable"));
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().message(), Prefix(server) + c.failure) << c.name;
  }
}

// A SCRAM server that follows the exchange but spoils one step as `spoil` says.
struct ScramScript {
  // Each value picks the one step of the exchange that goes wrong.
  enum class Spoil { kSignature, kOkTooEarly, kOkInsteadOfFinal, kForeignNonce, kErrorAtEnd };
  Spoil spoil;
  // Filled in by the handler so the test can inspect the client-final-message after the connect
  // returns.
  std::string client_final;  // as received

  void operator()(FakePgPeer& peer) {
    peer.ReadStartupPacket();
    peer.Send(AuthMsg(10, "SCRAM-SHA-256\0\0"s));
    char type;
    std::string initial = peer.ReadMessage(type);
    // The nonce is taken as everything after "r=" to the end of the message; without it the client
    // nonce is empty.
    size_t at = initial.find("r=");
    std::string client_nonce = at == std::string::npos ? "" : initial.substr(at + 2);
    if (spoil == Spoil::kOkTooEarly) {
      peer.Send(AuthMsg(0) + ReadyMsgs());
      return;
    }
    // A server nonce must begin with the client nonce; "someone-else" breaks that rule.
    std::string nonce = spoil == Spoil::kForeignNonce ? "someone-else" : client_nonce + "srv";
    peer.Send(AuthMsg(11, "r=" + nonce + ",s=QUJDREVGRw==,i=4096"));
    client_final = peer.ReadMessage(type);
    if (spoil == Spoil::kOkInsteadOfFinal) {
      peer.Send(AuthMsg(0) + ReadyMsgs());
      return;
    }
    if (spoil == Spoil::kErrorAtEnd) {
      peer.Send(ErrorMsg("FATAL", "28P01", "password authentication failed for user \"alice\""));
      return;
    }
    // Reached only by spoils that return nowhere earlier; a signature of 32 bytes of 0x01 cannot
    // match the real one, so the client must reject it despite the authentication-ok that follows.
    peer.Send(AuthMsg(12, "v=" + base::Base64Encode(std::string(32, '\x01'))) + AuthMsg(0) +
              ReadyMsgs());
  }
};

TEST(ConnectFakeTest, ScramServerMustProveItself) {
  struct Case {
    ScramScript::Spoil spoil;
    std::string failure;
  };
  const Case cases[] = {
      {ScramScript::Spoil::kSignature,
       "failed SASL auth (invalid SCRAM ServerSignature received from server)"},
      {ScramScript::Spoil::kOkTooEarly,
       "failed SASL auth (invalid SCRAM exchange: unexpected authentication request in place of "
       "the server-first-message)"},
      {ScramScript::Spoil::kOkInsteadOfFinal,
       "failed SASL auth (invalid SCRAM exchange: unexpected authentication request in place of "
       "the server-final-message)"},
      {ScramScript::Spoil::kForeignNonce,
       "failed SASL auth (invalid SCRAM nonce: did not start with client nonce)"},
      {ScramScript::Spoil::kErrorAtEnd,
       "failed SASL auth (FATAL: password authentication failed for user \"alice\" (SQLSTATE "
       "28P01))"},
  };
  for (const Case& c : cases) {
    // Declared outside the lambda, which captures it by reference, so client_final is still
    // readable after the connect.
    ScramScript script{c.spoil, ""};
    FakePgServer server([&](FakePgPeer& peer) { script(peer); });
    auto conn = ConnectTo(FakeDsn(server, "sslmode=disable password=pencil"));
    ASSERT_THAT(conn, HasErrorMessage(Prefix(server) + c.failure));
    // With a bad signature the client has already sent a full final message: channel binding,
    // nonce, then a proof.
    if (c.spoil == ScramScript::Spoil::kSignature) {
      EXPECT_TRUE(script.client_final.starts_with("c=biws,r=")) << script.client_final;
      EXPECT_NE(script.client_final.find(",p="), std::string::npos);
    }
  }
}

// Codes 28P01, 3D000 and 42501 stop at the first host; 28000 and 53300 go on to the second, and
// the error shown is the last one.
TEST(ConnectFakeTest, StopRuleOnServerErrorsWithoutTls) {
  struct Case {
    const char* code;
    int attempts;  // of the two configured
  };
  const Case cases[] = {{"28P01", 1}, {"3D000", 1}, {"42501", 1}, {"28000", 2}, {"53300", 2}};
  for (const Case& c : cases) {
    FakePgServer server([&](FakePgPeer& peer) {
      peer.ReadStartupPacket();
      peer.Send(ErrorMsg("FATAL", c.code, "no"));
    });
    // Both hosts point at one fake server, so its connection count is the number of attempts.
    std::string port = std::to_string(server.port());
    auto conn = ConnectTo("host=127.0.0.1,127.0.0.1 port=" + port + "," + port +
                          " user=alice sslmode=disable");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(),
              Prefix(server) + "server error (FATAL: no (SQLSTATE " + c.code + "))");
    EXPECT_EQ(server.connections(), c.attempts) << c.code;
  }
}

TEST(ConnectFailureTest, ClosedPortUnresolvableHostAndEmptyAnswer) {
  // Nothing listens on this port, so the dial is refused at once.
  uint16_t closed = testing_support::ClosedPort();
  auto refused = ConnectTo("host=127.0.0.1 port=" + std::to_string(closed) + " user=u");
  ASSERT_FALSE(refused);
  // Under the default mode both the TLS and the plain attempt are made; the last one is shown.
  EXPECT_EQ(refused.error().message(),
            "failed to connect to `host=127.0.0.1 user=u database=`: dial error (dial tcp "
            "127.0.0.1:" +
                std::to_string(closed) + ": Connection refused)");

  // The .invalid domain is reserved and never resolves; only the prefix is checked because the
  // resolver's wording varies.
  auto unknown = ConnectTo("host=no-such-host.invalid port=5432 user=u");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with(
      "failed to connect to `host=no-such-host.invalid user=u database=`: hostname resolving "
      "error (lookup no-such-host.invalid: "))
      << unknown.error().message();

  // A host starting with a slash is a socket directory; the path adds .s.PGSQL. and the port.
  auto missing_socket = ConnectTo("host=/nonexistent-dir port=5 user=u");
  ASSERT_FALSE(missing_socket);
  EXPECT_EQ(missing_socket.error().message(),
            "failed to connect to `host=/nonexistent-dir user=u database=`: dial error (dial unix "
            "/nonexistent-dir/.s.PGSQL.5: No such file or directory)");
}

// The listener never answers, so with connect_timeout=1 the plain attempt connects and then times
// out while reading.
TEST(ConnectFailureTest, ConnectTimeoutAgainstASilentListener) {
  testing_support::SilentListener silent;
  std::string port = std::to_string(silent.port());
  auto plain =
      ConnectTo("host=127.0.0.1 port=" + port + " user=u sslmode=disable connect_timeout=1");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(),
            "failed to connect to `host=127.0.0.1 user=u database=`: failed to receive message "
            "(timeout: read tcp 127.0.0.1:" +
                port + ": i/o timeout)");

  // Under "prefer" the plain attempt shares the TLS attempt's deadline, which has passed.
  auto prefer = ConnectTo("host=127.0.0.1 port=" + port + " user=u connect_timeout=1");
  // Here the timeout hits at dial time because no time is left for the second attempt.
  ASSERT_FALSE(prefer);
  EXPECT_EQ(prefer.error().message(),
            "failed to connect to `host=127.0.0.1 user=u database=`: dial error (timeout: dial tcp "
            "127.0.0.1:" +
                port + ": i/o timeout)");
}

}  // namespace
}  // namespace pg
