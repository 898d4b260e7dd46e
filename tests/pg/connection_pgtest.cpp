// The connect procedure against the real PostgreSQL sandbox: every authentication method, TLS
// negotiation and verification, the stop rule, session checks and start-up parameters.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "pg/connection.h"
#include "pg/wire/server_error.h"
#include "support/pg_sandbox.h"
#include "support/status_matchers.h"
#include "support/tcp_proxy.h"

namespace pg {
namespace {

using testing_support::HasErrorMessage;
using testing_support::IsOk;

using testing_support::PgSandbox;
using testing_support::TcpProxy;

const PgSandbox& Sandbox() { return PgSandbox::Get(); }

// Parses the DSN with ParseIsolated and passes a parse failure through unchanged as the result's
// error; only a parsed config is connected.
base::Result<std::unique_ptr<Connection>> ConnectTo(const std::string& dsn) {
  auto config = testing_support::ParseIsolated(dsn);
  if (!config) return std::unexpected(config.error());
  return Connection::Connect(*config);
}

std::string Value(Connection& conn, const std::string& sql) {
  auto result = conn.SimpleQuery(sql);
  if (!result) return "error: " + result.error().message();
  if (result->rows.empty() || result->rows[0].empty() || !result->rows[0][0]) return "<none>";
  return *result->rows[0][0];
}

// Runs `sql` as the superuser over the socket.
void Admin(const std::string& sql) {
  auto conn = ConnectTo(Sandbox().SocketDsn("user=postgres"));
  ASSERT_THAT(conn, IsOk());
  auto result = (*conn)->SimpleQuery(sql);
  ASSERT_THAT(result, IsOk()) << sql;
}

// A relay in front of the sandbox's TCP port, to count the attempts a connect makes.
std::string ProxyDsn(const TcpProxy& proxy, const std::string& settings) {
  return "host=127.0.0.1 port=" + std::to_string(proxy.port()) + " dbname=posts " + settings;
}

std::string Prefix(const std::string& user, const std::string& host = "127.0.0.1",
                   const std::string& database = "posts") {
  // Builds the start of every connect failure message, naming host, user and database as the error
  // reports them.
  return "failed to connect to `host=" + host + " user=" + user + " database=" + database + "`: ";
}

TEST(ConnectPgTest, EveryAuthenticationMethodOverTcpAndSocket) {
  struct Role {
    std::string user;
    std::string password;
  };
  const PgSandbox& sb = Sandbox();
  // Each role is set up in the sandbox for one authentication method; the trust role needs no
  // password.
  const Role roles[] = {
      {sb.Var("TRUST_USER"), ""},
      {sb.Var("PASSWORD_USER"), sb.Var("PASSWORD_PASSWORD")},
      {sb.Var("MD5_USER"), sb.Var("MD5_PASSWORD")},
      {sb.Var("SCRAM_USER"), sb.Var("SCRAM_PASSWORD")},
  };
  for (const Role& role : roles) {
    // The password is single-quoted so values with spaces or special characters survive DSN
    // parsing.
    std::string settings = "user=" + role.user + " password='" + role.password + "'";
    for (bool tcp : {true, false}) {
      auto conn = ConnectTo(tcp ? sb.TcpDsn(settings) : sb.SocketDsn(settings));
      ASSERT_THAT(conn, IsOk()) << role.user;
      EXPECT_EQ(Value(**conn, "select current_user"), role.user);
      // The default mode tries TLS first, and the sandbox offers it on TCP.
      EXPECT_EQ((*conn)->is_tls(), tcp) << role.user;
      EXPECT_EQ(Value(**conn, "select ssl::text from pg_stat_ssl where pid = pg_backend_pid()"),
                tcp ? "true" : "false");
      // A non-zero process id and a server_version parameter show that startup completed with the
      // server's reports received.
      EXPECT_NE((*conn)->process_id(), 0);
      EXPECT_TRUE((*conn)->parameter("server_version").has_value());
    }
  }
}

TEST(ConnectPgTest, WrongPasswordsAndTheStopRule) {
  const PgSandbox& sb = Sandbox();
  struct Case {
    std::string user;
    std::string expected;  // after the prefix
    int attempts;
  };
  std::string failed = "password authentication failed for user \"";
  const Case cases[] = {
      // Clear text and MD5: the TLS attempt's 28P01 ends the procedure.
      {sb.Var("PASSWORD_USER"),
       "server error (FATAL: " + failed + sb.Var("PASSWORD_USER") + "\" (SQLSTATE 28P01))", 1},
      {sb.Var("MD5_USER"),
       "server error (FATAL: " + failed + sb.Var("MD5_USER") + "\" (SQLSTATE 28P01))", 1},
      // SCRAM: the error arrives inside the SASL exchange, so the plain attempt still follows.
      {sb.Var("SCRAM_USER"),
       "failed SASL auth (FATAL: " + failed + sb.Var("SCRAM_USER") + "\" (SQLSTATE 28P01))", 2},
  };
  for (const Case& c : cases) {
    // A fresh proxy per case means connections() counts only this case's attempts.
    TcpProxy proxy("127.0.0.1", static_cast<uint16_t>(std::stoi(sb.port())));
    auto conn = ConnectTo(ProxyDsn(proxy, "user=" + c.user + " password=wrong"));
    ASSERT_FALSE(conn) << c.user;
    EXPECT_EQ(conn.error().message(), Prefix(c.user) + c.expected);
    // The count shows whether a fallback attempt followed the first failure.
    EXPECT_EQ(proxy.connections(), c.attempts) << c.user;
  }
}

TEST(ConnectPgTest, MissingDatabaseEndsTheProcedure) {
  const PgSandbox& sb = Sandbox();
  TcpProxy proxy("127.0.0.1", static_cast<uint16_t>(std::stoi(sb.port())));
  auto conn = ConnectTo("host=127.0.0.1 port=" + std::to_string(proxy.port()) +
                        " dbname=no_such_db user=" + sb.Var("TRUST_USER"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            Prefix(sb.Var("TRUST_USER"), "127.0.0.1", "no_such_db") +
                "server error (FATAL: database \"no_such_db\" does not exist (SQLSTATE 3D000))");
  // A missing database (3D000) ends the procedure after one attempt, with no plain retry.
  EXPECT_EQ(proxy.connections(), 1);

  // Without a database the startup message names none, and the server takes the user's name.
  auto unnamed =
      ConnectTo("host=" + sb.Var("HOST") + " port=" + sb.port() + " user=" + sb.Var("TRUST_USER"));
  ASSERT_FALSE(unnamed);
  EXPECT_NE(unnamed.error().message().find("database \"" + sb.Var("TRUST_USER") +
                                           "\" does not exist (SQLSTATE 3D000)"),
            std::string::npos)
      << unnamed.error().message();
}

TEST(ConnectPgTest, HostBasedRulesForTlsAndPlainConnections) {
  const PgSandbox& sb = Sandbox();
  std::string tls_only = sb.Var("TLS_ONLY_USER");
  std::string plain_only = sb.Var("PLAIN_ONLY_USER");
  {
    // "allow": plain first, refused by the rules (28000 without TLS does not stop), then TLS.
    TcpProxy proxy("127.0.0.1", static_cast<uint16_t>(std::stoi(sb.port())));
    auto conn = ConnectTo(ProxyDsn(proxy, "user=" + tls_only + " sslmode=allow"));
    ASSERT_THAT(conn, IsOk());
    EXPECT_TRUE((*conn)->is_tls());
    EXPECT_EQ(proxy.connections(), 2);
  }
  {
    // With encryption disabled, the TLS-only role gets a FATAL 28000 whose text ends in the
    // server's own reason.
    auto conn = ConnectTo(sb.TcpDsn("user=" + tls_only + " sslmode=disable"));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().message().starts_with(Prefix(tls_only) + "server error (FATAL: "))
        << conn.error().message();
    EXPECT_TRUE(conn.error().message().ends_with("no encryption (SQLSTATE 28000))"));
  }
  {
    // "prefer": 28000 on the TLS attempt ends the procedure; the plain attempt is not made.
    TcpProxy proxy("127.0.0.1", static_cast<uint16_t>(std::stoi(sb.port())));
    auto conn = ConnectTo(ProxyDsn(proxy, "user=" + plain_only));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().message().ends_with("SSL encryption (SQLSTATE 28000))"))
        << conn.error().message();
    EXPECT_EQ(proxy.connections(), 1);
  }
  {
    // The plain-only role connects once TLS is not attempted at all.
    auto conn = ConnectTo(sb.TcpDsn("user=" + plain_only + " sslmode=disable"));
    ASSERT_THAT(conn, IsOk());
    EXPECT_FALSE((*conn)->is_tls());
  }
}

// Turns the server's TLS off for the life of the object, waiting until new connections see it.
class TlsOff {
 public:
  TlsOff() { Set("off"); }
  ~TlsOff() { Set("on"); }

 private:
  // Changes ssl with ALTER SYSTEM and reloads, then checks over the socket, which the setting
  // doesn't affect. It polls every 50ms up to 100 times, about five seconds, until `show ssl`
  // matches; otherwise the test fails.
  static void Set(const std::string& value) {
    // Turning TLS back on uses reset rather than set, so the server returns to its configured
    // value.
    Admin(value == "off" ? "alter system set ssl = off" : "alter system reset ssl");
    Admin("select pg_reload_conf()");
    for (int i = 0; i < 100; ++i) {
      auto conn = ConnectTo(Sandbox().SocketDsn("user=postgres"));
      if (conn && Value(**conn, "show ssl") == value) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the server did not take ssl=" << value;
  }
};

TEST(ConnectPgTest, ServerWithoutTls) {
  const PgSandbox& sb = Sandbox();
  // Held for the whole test, so the destructor turns TLS back on even when an assertion returns
  // early.
  TlsOff tls_off;
  TcpProxy proxy("127.0.0.1", static_cast<uint16_t>(std::stoi(sb.port())));
  auto conn = ConnectTo(
      ProxyDsn(proxy, "user=" + sb.Var("SCRAM_USER") + " password=" + sb.Var("SCRAM_PASSWORD")));
  ASSERT_THAT(conn, IsOk());
  EXPECT_FALSE((*conn)->is_tls());
  EXPECT_EQ(proxy.connections(), 2);  // the refused TLS attempt, then a new plain one

  // sslmode=require has no plain fallback, so a server without TLS fails the connect with the
  // refusal message.
  auto required = ConnectTo(sb.TcpDsn("user=" + sb.Var("TRUST_USER") + " sslmode=require"));
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message(),
            Prefix(sb.Var("TRUST_USER")) + "tls error (server refused TLS connection)");
}

TEST(ConnectPgTest, CertificateVerification) {
  const PgSandbox& sb = Sandbox();
  std::string user = " user=" + sb.Var("TRUST_USER");
  std::string port = sb.port();
  struct Case {
    std::string host;
    std::string settings;
    bool ok;
    std::string reason;  // part of the failure
  };
  // verify-ca checks only the chain, and verify-full also checks the host name. require with a
  // root certificate still checks the chain, as the OTHER_CA failure shows.
  std::vector<Case> cases = {
      {"127.0.0.1", "sslmode=verify-ca sslrootcert=" + sb.Var("CA"), true, ""},
      {"localhost", "sslmode=verify-full sslrootcert=" + sb.Var("CA"), true, ""},
      {"127.0.0.1", "sslmode=verify-full sslrootcert=" + sb.Var("CA"), true, ""},
      {"127.0.0.1", "sslmode=require sslrootcert=" + sb.Var("CA"), true, ""},
      {"127.0.0.1", "sslmode=verify-ca sslrootcert=" + sb.Var("OTHER_CA"), false,
       "certificate verify failed: unable to get local issuer certificate"},
      {"127.0.0.1", "sslmode=require sslrootcert=" + sb.Var("OTHER_CA"), false,
       "certificate verify failed"},
  };
  // ALT_HOST is optional; without it the host-name cases are not added.
  if (!sb.Var("ALT_HOST").empty()) {
    // Same server, an address its certificate does not name: only verify-full notices.
    cases.push_back(
        {sb.Var("ALT_HOST"), "sslmode=verify-ca sslrootcert=" + sb.Var("CA"), true, ""});
    cases.push_back({sb.Var("ALT_HOST"), "sslmode=verify-full sslrootcert=" + sb.Var("CA"), false,
                     "certificate verify failed: IP address mismatch"});
  }
  for (const Case& c : cases) {
    auto conn =
        ConnectTo("host=" + c.host + " port=" + port + " dbname=posts" + user + " " + c.settings);
    if (c.ok) {
      ASSERT_THAT(conn, IsOk()) << c.host << " " << c.settings;
      EXPECT_TRUE((*conn)->is_tls());
      continue;
    }
    ASSERT_FALSE(conn) << c.host << " " << c.settings;
    // Verification fails during the handshake, so the message has the tls error prefix followed by
    // the verifier's reason.
    EXPECT_TRUE(conn.error().message().starts_with(Prefix(sb.Var("TRUST_USER"), c.host) +
                                                   "tls error (tls handshake tcp "))
        << conn.error().message();
    EXPECT_NE(conn.error().message().find(c.reason), std::string::npos) << conn.error().message();
  }
}

TEST(ConnectPgTest, TargetSessionAttributes) {
  const PgSandbox& sb = Sandbox();
  std::string user = "user=" + sb.Var("TRUST_USER");
  // A session whose transactions default to read-only answers "on" to transaction_read_only.
  std::string read_only = " default_transaction_read_only=on";
  struct Case {
    std::string settings;
    std::string failure;  // empty: connects
    int attempts;
  };
  // sslmode=disable keeps each server contact to one proxy connection. read-write and primary pass
  // on the writable sandbox, and read-only passes only when the session defaults to read-only.
  const Case cases[] = {
      {"target_session_attrs=any", "", 1},
      {"target_session_attrs=read-write", "", 1},
      {"target_session_attrs=primary", "", 1},
      {"target_session_attrs=read-only" + read_only, "", 1},
      {"target_session_attrs=read-write" + read_only,
       "failed to validate new connection (read only connection)", 1},
      {"target_session_attrs=read-only",
       "failed to validate new connection (connection is not "
       "read only)",
       1},
      {"target_session_attrs=standby",
       "failed to validate new connection (server is not in hot "
       "standby mode)",
       1},
      // No standby anywhere: the server that failed only that test is connected again.
      {"target_session_attrs=prefer-standby", "", 2},
  };
  for (const Case& c : cases) {
    TcpProxy proxy("127.0.0.1", static_cast<uint16_t>(std::stoi(sb.port())));
    auto conn = ConnectTo(ProxyDsn(proxy, user + " sslmode=disable " + c.settings));
    if (c.failure.empty()) {
      ASSERT_THAT(conn, IsOk()) << c.settings;
      EXPECT_EQ(Value(**conn, "select 1"), "1");
    } else {
      ASSERT_FALSE(conn) << c.settings;
      EXPECT_EQ(conn.error().message(), Prefix(sb.Var("TRUST_USER")) + c.failure);
    }
    // Every failure ends after one attempt; only prefer-standby returns to the same server.
    EXPECT_EQ(proxy.connections(), c.attempts) << c.settings;
  }
}

// application_name and TimeZone come from the DSN. `show` reads them back from the server, and
// parameter() also reports application_name.
TEST(ConnectPgTest, RuntimeParametersReachTheServer) {
  const PgSandbox& sb = Sandbox();
  auto conn = ConnectTo(sb.SocketDsn("user=" + sb.Var("TRUST_USER") +
                                     " application_name=posts-test TimeZone=Asia/Tokyo"));
  ASSERT_THAT(conn, IsOk());
  EXPECT_EQ(Value(**conn, "show application_name"), "posts-test");
  EXPECT_EQ(Value(**conn, "show timezone"), "Asia/Tokyo");
  EXPECT_EQ((*conn)->parameter("application_name"), "posts-test");
}

TEST(ConnectPgTest, ScramPasswordsArePreparedLikeTheServerDoes) {
  const PgSandbox& sb = Sandbox();
  struct Case {
    std::string role;
    std::string stored;  // as given to ALTER ROLE
    std::string given;   // as the client is given it
  };
  const Case cases[] = {
      // Non-ASCII space and a compatibility ligature: both sides apply SASLprep (NFKC).
      {"posts_saslprep_nfkc", "pa\u00A0ss\uFB01", "pa\u00A0ss\uFB01"},
      {"posts_saslprep_nfkc", "pa\u00A0ss\uFB01", "pa ssfi"},
      // A soft hyphen is mapped to nothing.
      {"posts_saslprep_hyphen", "pass\u00ADword", "password"},
      // A private-use character fails preparation: the raw bytes are used on both sides.
      {"posts_saslprep_raw", "pass\uE000word", "pass\uE000word"},
  };
  for (const Case& c : cases) {
    // Dropping first makes each case repeatable even if an earlier run left the role behind.
    Admin("drop role if exists " + c.role);
    // Setting password_encryption in the same query makes the role's secret stored as SCRAM.
    Admin("set password_encryption = 'scram-sha-256'; create role " + c.role + " login password '" +
          c.stored + "'");
    auto conn = ConnectTo(sb.SocketDsn("user=" + c.role + " password='" + c.given + "'"));
    EXPECT_THAT(conn, IsOk()) << c.role;
  }
  // A different password still fails, so the raw-byte fallback does not accept just anything.
  auto wrong = ConnectTo(sb.SocketDsn("user=posts_saslprep_raw password=password"));
  EXPECT_FALSE(wrong);
  // Each role is dropped once here, after all cases, since cases share role names.
  for (const char* role : {"posts_saslprep_nfkc", "posts_saslprep_hyphen", "posts_saslprep_raw"}) {
    Admin(std::string("drop role ") + role);
  }
}

TEST(ConnectPgTest, ServerErrorsAfterStartupKeepTheConnection) {
  const PgSandbox& sb = Sandbox();
  auto conn = ConnectTo(sb.SocketDsn("user=" + sb.Var("TRUST_USER")));
  ASSERT_THAT(conn, IsOk());
  // A query error after startup is an ERROR, not FATAL, so the connection stays open and usable.
  auto failed = (*conn)->SimpleQuery("select 1/0");
  ASSERT_THAT(failed, HasErrorMessage("ERROR: division by zero (SQLSTATE 22012)"));
  // AsServerError exposes the report's fields, including the server routine that raised it.
  const ServerError* fields = AsServerError(failed.error());
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields->code, "22012");
  EXPECT_FALSE(fields->routine.empty());
  EXPECT_FALSE((*conn)->is_closed());
  EXPECT_EQ(Value(**conn, "select 'still here'"), "still here");
  // A comment-only query succeeds and returns no rows.
  auto empty = (*conn)->SimpleQuery("-- ping");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rows.empty());
  (*conn)->Close();
  EXPECT_TRUE((*conn)->is_closed());
}

}  // namespace
}  // namespace pg
