// The connection configuration from defaults, environment, service file and connection string.
// Passwords here are obviously fake values.
#include <gtest/gtest.h>

#include "pg/net/tls_config.h"
#include "pg/pg_test_env.h"
#include "pg/settings/conn_config.h"
#include "pg/settings/connection_settings.h"
#include "support/status_matchers.h"

namespace pg {
namespace {

using testing_support::IsOk;
using Params = std::vector<std::pair<std::string, std::string>>;

// "host:port mode" per attempt, joined by " | "; mode is socket, plain, tls (no verification),
// tls-ca (chain) or tls-full (chain and host name).
std::string Describe(const ConnConfig& config) {
  std::string out;
  for (const auto& a : config.attempts) {
    if (!out.empty()) out += " | ";
    out += a.host + ":" + std::to_string(a.port) + " ";
    if (a.unix_socket) {
      out += "socket";
    } else if (!a.tls) {
      out += "plain";
    } else {
      out += a.tls->verify_host() ? "tls-full" : a.tls->verify_peer() ? "tls-ca" : "tls";
    }
  }
  return out;
}

TEST(Settings, DefaultsWithASocketDirectory) {
  TestEnv env;
  env.socket_dirs = {env.home.Path("missing"), env.home.path().string()};
  auto config = env.Parse("");
  ASSERT_THAT(config, IsOk());
  ASSERT_EQ(config->attempts.size(), 1u);
  EXPECT_TRUE(config->attempts[0].unix_socket);
  EXPECT_EQ(config->attempts[0].tls, nullptr);
  EXPECT_EQ(config->attempts[0].SocketPath(), env.home.Path(".s.PGSQL.5432"));
  EXPECT_EQ(config->user, "alice");
  EXPECT_EQ(config->database, "");
  EXPECT_EQ(config->password, "");
  EXPECT_TRUE(config->runtime_params.empty());
  EXPECT_EQ(config->connect_timeout.count(), 0);
  EXPECT_EQ(config->target_session_attrs, SessionCheck::kAny);
  EXPECT_EQ(config->statement_cache_capacity, 512);
  EXPECT_EQ(config->description_cache_capacity, 512);
  EXPECT_EQ(config->default_query_exec_mode, QueryExecMode::kCacheStatement);
}

TEST(Settings, DefaultsWithoutSocketDirectoryUseLocalhostWithPrefer) {
  TestEnv env;
  auto config = env.Parse("");
  ASSERT_THAT(config, IsOk());
  EXPECT_EQ(Describe(*config), "localhost:5432 tls | localhost:5432 plain");
  EXPECT_EQ(config->attempts[0].tls->sni_name(), "localhost");
}

TEST(Settings, AccountFromUserDatabaseElseUserAndHome) {
  struct Case {
    bool have_entry;
    std::map<std::string, std::string> vars;
    std::string name, home;
  };
  for (const auto& c : std::vector<Case>{
           {true, {{"USER", "u"}, {"HOME", "/h"}}, "entry", "/entry"},
           {false, {{"USER", "u"}, {"HOME", "/h"}}, "u", "/h"},
           {false, {{"USER", "u"}, {"HOME", ""}}, "", ""},
           {false, {{"HOME", "/h"}}, "", ""},
       }) {
    TestEnv env;
    env.vars = c.vars;
    Environ e = env.Make();
    e.SetAccount(c.have_entry, "entry", "/entry");
    EXPECT_EQ(e.account_name, c.name);
    EXPECT_EQ(e.home_dir, c.home);
  }
}

TEST(Settings, UnknownAccountLeavesUserEmpty) {
  TestEnv env;
  Environ e = env.Make();
  e.account_name.clear();
  e.home_dir.clear();
  auto config = ParseConfig("host=h", e);
  ASSERT_THAT(config, IsOk());
  EXPECT_EQ(config->user, "");
  // Without a home directory there is no default password or service file.
  EXPECT_FALSE(ParseConfig("host=h service=s", e).has_value());
}

TEST(Settings, EnvironmentOverlaysDefaultsAndStringOverlaysEnvironment) {
  TestEnv env;
  env.vars = {{"PGHOST", "envhost"},
              {"PGPORT", "6000"},
              {"PGDATABASE", "envdb"},
              {"PGUSER", ""},  // empty: does not count
              {"PGPASSWORD", "fake-env-pw"},
              {"PGAPPNAME", "envapp"},
              {"PGCONNECT_TIMEOUT", "7"},
              {"PGSSLMODE", "disable"},
              {"PGTARGETSESSIONATTRS", "read-write"}};
  auto config = env.Parse("port=6001 dbname=strdb");
  ASSERT_THAT(config, IsOk());
  EXPECT_EQ(Describe(*config), "envhost:6001 plain");
  EXPECT_EQ(config->database, "strdb");
  EXPECT_EQ(config->user, "alice");
  EXPECT_TRUE(config->password == "fake-env-pw");
  EXPECT_EQ(config->runtime_params, (Params{{"application_name", "envapp"}}));
  EXPECT_EQ(config->connect_timeout.count(), 7);
  EXPECT_EQ(config->target_session_attrs, SessionCheck::kReadWrite);
}

TEST(Settings, HostsAndPortsPairUp) {
  TestEnv env;
  struct Case {
    std::string input;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"host=a,b,c port=1,2 sslmode=disable", "a:1 plain | b:2 plain | c:1 plain"},
           {"postgres://h1,h2:5433/db?sslmode=disable", "h1:5433 plain | h2:5433 plain"},
           {"host=a,b port=7 sslmode=disable", "a:7 plain | b:7 plain"},
           {"host=/run/pg,db port=5433", "/run/pg:5433 socket | db:5433 tls | db:5433 plain"},
           {R"(host=C:\sockets port=5433)", R"(C:\sockets:5433 socket)"},
           {"host=a,b sslmode=allow", "a:5432 plain | a:5432 tls | b:5432 plain | b:5432 tls"},
           {"host=a,b sslmode=prefer", "a:5432 tls | a:5432 plain | b:5432 tls | b:5432 plain"},
           {"host=a sslmode=require", "a:5432 tls"},
           {"host=a sslmode=verify-ca", "a:5432 tls-ca"},
           {"host=a sslmode=verify-full", "a:5432 tls-full"},
           {"host=a port=65535 sslmode=disable", "a:65535 plain"},
       }) {
    auto config = env.Parse(c.input);
    ASSERT_THAT(config, IsOk()) << c.input;
    EXPECT_EQ(Describe(*config), c.want) << c.input;
  }
}

TEST(Settings, RuntimeParametersAreTheKeysNotInterpreted) {
  TestEnv env;
  auto config = env.Parse(
      "host=h application_name=app search_path=s sslmode=disable krbsrvname=k krbspn=p "
      "sslsni=0 statement_cache_capacity=0 description_cache_capacity=-1 "
      "default_query_exec_mode=simple_protocol passfile=/nowhere");
  ASSERT_THAT(config, IsOk());
  EXPECT_EQ(config->runtime_params, (Params{{"application_name", "app"}, {"search_path", "s"}}));
  EXPECT_EQ(config->statement_cache_capacity, 0);
  EXPECT_EQ(config->description_cache_capacity, -1);
  EXPECT_EQ(config->default_query_exec_mode, QueryExecMode::kSimpleProtocol);
}

TEST(Settings, TimeZoneIsAlsoSentRawAsTimezone) {
  TestEnv env;
  struct Case {
    std::string input;
    Params want;
  };
  for (const auto& c : std::vector<Case>{
           {"host=h TimeZone=UTC", {{"TimeZone", "UTC"}, {"timezone", "UTC"}}},
           {"host=h time_zone=Europe/Paris",
            {{"time_zone", "Europe/Paris"}, {"timezone", "Europe/Paris"}}},
           {"postgres://h/db?TimeZone=Europe%2FBerlin&x=1",
            {{"TimeZone", "Europe/Berlin"}, {"timezone", "Europe%2FBerlin"}, {"x", "1"}}},
           // The first occurrence counts; the raw text keeps its quotes.
           {"time_zone='A' TimeZone=B",
            {{"TimeZone", "B"}, {"time_zone", "A"}, {"timezone", "'A'"}}},
       }) {
    auto config = env.Parse(c.input);
    ASSERT_THAT(config, IsOk()) << c.input;
    EXPECT_EQ(config->runtime_params, c.want) << c.input;
  }
}

TEST(Settings, ConnectTimeoutAndSessionChecks) {
  TestEnv env;
  auto config = env.Parse("host=h connect_timeout=0");
  ASSERT_THAT(config, IsOk());
  EXPECT_EQ(config->connect_timeout.count(), 0);
  config = env.Parse("host=h connect_timeout=+15");
  ASSERT_THAT(config, IsOk());
  EXPECT_EQ(config->connect_timeout.count(), 15);
  config = env.Parse("host=h connect_timeout=9223372036854775807");
  ASSERT_THAT(config, IsOk());
  EXPECT_GT(config->connect_timeout.count(), 1'000'000'000);  // capped, still huge
  EXPECT_LT(config->connect_timeout.count(), 9'223'372'036);

  for (const auto& [text, check] : std::vector<std::pair<std::string, SessionCheck>>{
           {"any", SessionCheck::kAny},
           {"read-write", SessionCheck::kReadWrite},
           {"read-only", SessionCheck::kReadOnly},
           {"primary", SessionCheck::kPrimary},
           {"standby", SessionCheck::kStandby},
           {"prefer-standby", SessionCheck::kPreferStandby}}) {
    auto c = env.Parse("host=h target_session_attrs=" + text);
    ASSERT_TRUE(c.has_value()) << text;
    EXPECT_EQ(c->target_session_attrs, check) << text;
  }
}

TEST(Settings, FailureTexts) {
  TestEnv env;
  struct Case {
    std::string input;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"port=0", "cannot parse `port=0`: invalid port (outside range)"},
           {"port=70000", "cannot parse `port=70000`: invalid port (outside range)"},
           {"host=a,b port=5432,",
            "cannot parse `host=a,b port=5432,`: invalid port (parsing "
            "\"\": invalid syntax)"},
           {"port=abc", "cannot parse `port=abc`: invalid port (parsing \"abc\": invalid syntax)"},
           {"port=99999999999999999999",
            "cannot parse `port=99999999999999999999`: invalid port (parsing "
            "\"99999999999999999999\": value out of range)"},
           {"connect_timeout=-1",
            "cannot parse `connect_timeout=-1`: invalid connect_timeout (negative timeout)"},
           {"connect_timeout=1s",
            "cannot parse `connect_timeout=1s`: invalid connect_timeout (parsing \"1s\": invalid "
            "syntax)"},
           {"sslmode=bogus",
            "cannot parse `sslmode=bogus`: failed to configure TLS (sslmode is "
            "invalid)"},
           {"target_session_attrs=bogus",
            "cannot parse `target_session_attrs=bogus`: unknown target_session_attrs value: bogus"},
           {"host", "cannot parse `host`: failed to parse as DSN (invalid dsn)"},
           {"password='abc",
            "cannot parse `password=xxxxx`: failed to parse as DSN (unterminated quoted string in "
            "connection info string)"},
           {R"(a=b\)", R"(cannot parse `a=b\`: failed to parse as DSN (invalid backslash))"},
           // The password is hidden wherever the failure is.
           {"host=h password='my secret' port=0",
            "cannot parse `host=h password=xxxxx port=0`: invalid port (outside range)"},
           {"postgres://u:pa%zzsecret@h/db",
            "cannot parse `postgres://u:xxxxxx@h/db`: failed to parse as URL (invalid URL escape "
            "in user information)"},
           {"postgres://u:secret@a:b:c/db",
            "cannot parse `postgres://u:xxxxx@a:b:c/db`: failed to parse as URL (failed to split "
            "host:port in 'a:b:c', err: address a:b:c: too many colons in address)"},
           // Text smuggled into another value by an escaped space is hidden in the reason too.
           {R"(port=1\ password=secret)",
            R"(cannot parse `port=1\ password=xxxxx`: invalid port (parsing "1\ password=xxxxx": )"
            R"(invalid syntax))"},
           // A password without its "=" is hidden however it is written.
           {"host=h password secret",
            "cannot parse `host=h password xxxxx`: failed to parse as "
            "DSN (invalid dsn)"},
           {"host=h password:secret user=u",
            "cannot parse `host=h password:xxxxx`: failed to parse as DSN (invalid dsn)"},
           // Nor as a parameter name, which the server would quote back.
           {"host=h password:secret=x",
            "cannot parse `host=h password:xxxxx`: invalid run-time parameter name"},
           {"postgres://h/db?password%3Asecret=x",
            "cannot parse `postgres://h/db?xxxxx`: invalid run-time parameter name"},
           // Not "invalid port (parsing \"se\": ...)", which would quote part of the password.
           {"postgres://u:se/cret@h/db",
            "cannot parse `postgres://u:xxxxxx@h/db`: failed to parse as URL (invalid port after "
            "the host: a password holding \"/\", \"?\" or \"#\" must be percent-encoded)"},
           // Control characters cannot start a line of their own in a log.
           {"application_name='x\r\n2023/11/14 fake\x1b[2J' port=0",
            "cannot parse `application_name='x\\r\\n2023/11/14 fake\\x1b[2J' port=0`: invalid "
            "port (outside range)"},
           {"postgres://h/db\n[fake]",
            "cannot parse `postgres://h/db\\n[fake]`: failed to parse as URL (invalid control "
            "character in URL)"},
           {"default_query_exec_mode='x\ny'", "invalid default_query_exec_mode: x\\ny"},
           // Client keys fail without the connection string.
           {"statement_cache_capacity=abc password=secret",
            "cannot parse statement_cache_capacity: parsing \"abc\": invalid syntax"},
           {"description_cache_capacity=2147483648",
            "cannot parse description_cache_capacity: parsing \"2147483648\": value out of range"},
           {"default_query_exec_mode=fast", "invalid default_query_exec_mode: fast"},
       }) {
    auto config = env.Parse(c.input);
    ASSERT_FALSE(config.has_value()) << c.input;
    EXPECT_EQ(config.error().message(), c.want);
    EXPECT_EQ(config.error().message().find("secret"), std::string::npos);
  }
}

class ServiceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home.Write(".pg_service.conf",
                    "# services\n"
                    "  [main]  \n"
                    "host = first-host\n"
                    "dbname=first-db\n"
                    "\n"
                    "[other]\n"
                    "host=other-host\n"
                    "[main]\n"
                    "  host = svc-host  \n"
                    "user = svc-user\n"
                    "application_name = a=b\n");
    env_.vars = {{"PGHOST", "env-host"}, {"PGDATABASE", "env-db"}, {"PGPORT", "6000"}};
  }
  TestEnv env_;
};

TEST_F(ServiceFileTest, RebuildsWithTheLastSectionBetweenEnvironmentAndString) {
  auto config = env_.Parse("service=main port=7000 sslmode=disable");
  ASSERT_THAT(config, IsOk());
  EXPECT_EQ(Describe(*config), "svc-host:7000 plain");
  EXPECT_EQ(config->database, "env-db");  // the earlier [main] does not count
  EXPECT_EQ(config->user, "svc-user");
  EXPECT_EQ(config->runtime_params, (Params{{"application_name", "a=b"}}));
}

TEST_F(ServiceFileTest, ServiceFromEnvironmentAndFileFromString) {
  env_.vars["PGSERVICE"] = "other";
  std::string file = env_.home.Write("elsewhere.conf", "[other]\ndbname = d2\n");
  auto config = env_.Parse("servicefile=" + file + " sslmode=disable");
  ASSERT_THAT(config, IsOk());
  EXPECT_EQ(Describe(*config), "env-host:6000 plain");
  EXPECT_EQ(config->database, "d2");
}

TEST_F(ServiceFileTest, Failures) {
  std::string bad_line = env_.home.Write("bad.conf", "[a]\nhost=x\njust words\n");
  std::string orphan = env_.home.Write("orphan.conf", "host=x\n[a]\n");
  std::string missing = env_.home.Path("missing.conf");
  struct Case {
    std::string input;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"service=nope",
            "cannot parse `service=nope`: failed to read service (unable to find service: nope)"},
           {"service=a servicefile=" + missing, "cannot parse `service=a servicefile=" + missing +
                                                    "`: failed to read service (failed to read "
                                                    "service file: " +
                                                    missing + ")"},
           {"service=a servicefile=" + bad_line, "cannot parse `service=a servicefile=" + bad_line +
                                                     "`: failed to read service (failed to read "
                                                     "service file: " +
                                                     bad_line + ")"},
           {"service=a servicefile=" + orphan, "cannot parse `service=a servicefile=" + orphan +
                                                   "`: failed to read service (failed to read "
                                                   "service file: " +
                                                   orphan + ")"},
       }) {
    auto config = env_.Parse(c.input);
    ASSERT_FALSE(config.has_value()) << c.input;
    EXPECT_EQ(config.error().message(), c.want);
  }
}

}  // namespace
}  // namespace pg
