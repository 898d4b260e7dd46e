// The password file: line rules, escapes, wildcards, first match, and when it is consulted.
// Passwords here are obviously fake values.
#include "pg/settings/passfile.h"

#include <gtest/gtest.h>

#include "pg/pg_test_env.h"

namespace pg {
namespace {

TEST(Passfile, FirstMatchingEntry) {
  const std::string text =
      "# comment:line:with:five:fields\n"
      "\n"
      "too:few:fields\n"
      "db:5432:app:bob:wrong-user\n"
      "  db:5432:app:alice:first  \n"
      "db:5432:app:alice:second\n";
  EXPECT_EQ(FindPassfilePassword(text, {"db", "5432", "app", "alice"}), "first");
  EXPECT_EQ(FindPassfilePassword(text, {"db", "5433", "app", "alice"}), std::nullopt);
  EXPECT_EQ(FindPassfilePassword("", {"db", "5432", "app", "alice"}), std::nullopt);
}

TEST(Passfile, WildcardsAndEscapes) {
  struct Case {
    std::string line;
    PassfileKey key;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"*:*:*:*:any", {"h", "1", "d", "u"}, "any"},
      {"h:*:d:*:some", {"h", "9", "d", "x"}, "some"},
      {"h:*:d:*:some", {"h", "9", "e", "x"}, std::nullopt},
      {R"(h\:1:5432:d:u:p\:w\\d)", {"h:1", "5432", "d", "u"}, R"(p:w\d)"},
      {R"(h:5432:d:u:a\b)", {"h", "5432", "d", "u"}, R"(a\b)"},
      // Six fields (an unescaped colon in the password) is not an entry.
      {"h:5432:d:u:p:w", {"h", "5432", "d", "u"}, std::nullopt},
      {"::::", {"", "", "", ""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindPassfilePassword(c.line, c.key), c.want) << c.line;
  }
}

TEST(Passfile, ConsultedOnlyWithoutPasswordUsingTheFirstHost) {
  TestEnv env;
  env.home.Write(".pgpass",
                 "localhost:5432:app:alice:fake-socket-pw\n"
                 "db1:6000:app:alice:fake-db1-pw\n"
                 "*:*:*:svc:fake-wild-pw\n");
  env.home.Write(".pg_service.conf", "[s]\npassword=fake-service-pw\n");

  struct Case {
    std::string input;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           // The first host and port count, not later ones.
           {"host=db1,db2 port=6000,5432 dbname=app", "fake-db1-pw"},
           {"host=db2,db1 port=5432,6000 dbname=app", ""},
           // A socket directory compares as "localhost".
           {"host=/run/sock dbname=app", "fake-socket-pw"},
           {"host=h user=svc", "fake-wild-pw"},
           // A password given anywhere else is never replaced.
           {"host=db1 port=6000 dbname=app password=fake-given-pw", "fake-given-pw"},
           {"host=db1 port=6000 dbname=app service=s", "fake-service-pw"},
           // An unreadable file is ignored.
           {"host=db1 port=6000 dbname=app passfile=/no/such/file", ""},
       }) {
    auto config = env.Parse(c.input + " sslmode=disable");
    ASSERT_TRUE(config.has_value()) << c.input;
    EXPECT_TRUE(config->password == c.want) << c.input;
  }

  env.vars["PGPASSWORD"] = "fake-env-pw";
  auto config = env.Parse("host=db1 port=6000 dbname=app sslmode=disable");
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(config->password == "fake-env-pw");
}

}  // namespace
}  // namespace pg
