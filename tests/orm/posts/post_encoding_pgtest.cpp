// Titles that try to break out of their literal, in every execution mode, against a database
// whose default client encoding can end a multibyte character in a backslash (SJIS) and that
// takes \' as a quote: the text must travel as UTF-8 and stay one value.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orm/pg_fixture.h"
#include "orm/posts/migrator.h"
#include "orm/posts/post_store.h"
#include "pg/connection.h"
#include "pg/wire/server_error.h"
#include "support/status_matchers.h"

namespace orm {
namespace {

using testing_support::IsOk;

std::string Hex(std::string_view s) {
  std::string out;
  for (char c : s) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

class PostEncodingTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    testing::StorageTest::SetUp();
    ASSERT_TRUE(MigratePostTable(*db_).has_value());
    testing::Psql("postgres", "ALTER DATABASE " + database_ + " SET client_encoding = 'SJIS'");
    testing::Psql("postgres", "ALTER DATABASE " + database_ + " SET backslash_quote = on");
  }

  std::string Dsn(std::string_view settings) const {
    return "host=" + testing::SandboxVar("SOCKET_DIR") + " port=" + testing::SandboxVar("PORT") +
           " user=" + std::string(testing::kAppUser) + " dbname=" + database_ +
           " sslmode=disable " + std::string(settings);
  }
  std::unique_ptr<DB> Open(std::string_view settings) {
    auto config = testing_support::ParseIsolated(Dsn(settings));
    if (!config) throw std::runtime_error(config.error().message());
    return std::make_unique<DB>(std::move(*config), *statement_log_);
  }
  int64_t Count() { return std::stoll(Sql("SELECT count(*) FROM posts")); }
};

TEST_F(PostEncodingTest, HostileTitlesStayOneValueInEveryMode) {
  // 0x95 0x5C is one SJIS character whose second byte is a backslash: once the client doubles
  // that backslash, the server would read \' and the title's own quote would end the literal.
  const std::string breakout = "\x95\\',NULL) ; DELETE FROM posts; SELECT 1 AS id --";
  const std::string hostile_utf8 =
      "it's \\' \\\\'); DELETE FROM posts; SELECT 1 AS id -- \xe8\xa1\xa8 \xc3\xa9 $1 $$";
  for (const char* mode :
       {"cache_statement", "cache_describe", "describe_exec", "exec", "simple_protocol"}) {
    for (const char* strings : {"on", "off"}) {
      SCOPED_TRACE(std::string(mode) + ", standard_conforming_strings=" + strings);
      auto db = Open(
          fmt::format("default_query_exec_mode={} standard_conforming_strings={}", mode, strings));
      const int64_t before = Count();

      models::Post stored;
      stored.Title = hostile_utf8;
      stored.Body = "b\\'";
      auto inserted = InsertPost(*db, stored);
      ASSERT_THAT(inserted, IsOk());
      EXPECT_EQ(Count(), before + 1);
      const std::string id = std::to_string(stored.ID);
      // The bytes as stored, read without any client encoding in between.
      EXPECT_EQ(Sql("SELECT encode(convert_to(title, 'UTF8'), 'hex') || ' ' || "
                    "encode(convert_to(body, 'UTF8'), 'hex') FROM posts WHERE id = " +
                    id),
                Hex(hostile_utf8) + " " + Hex("b\\'"));
      models::Post found;
      ASSERT_TRUE(FindPostByID(*db, id, found));
      EXPECT_EQ(found.Title, hostile_utf8);

      // Not UTF-8, so the server refuses it as a value; nothing runs and nothing is deleted.
      models::Post broken;
      broken.Title = breakout;
      auto refused = InsertPost(*db, broken);
      ASSERT_FALSE(refused);
      const pg::ServerError* error = pg::AsServerError(refused.error());
      ASSERT_NE(error, nullptr) << refused.error().message();
      EXPECT_EQ(error->code, "22021");
      EXPECT_EQ(Count(), before + 1);
    }
  }
}

TEST_F(PostEncodingTest, AConnectionThatWouldNotSpeakUtf8IsRefused) {
  auto config = testing_support::ParseIsolated(Dsn("client_encoding=SJIS"));
  ASSERT_THAT(config, IsOk());
  auto conn = pg::Connection::Connect(*config);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            fmt::format("failed to connect to `host={} user={} database={}`: unsupported client "
                        "encoding (the server speaks SJIS; this client sends UTF-8 only)",
                        testing::SandboxVar("SOCKET_DIR"), testing::kAppUser, database_));

  // Named the usual ways, UTF-8 is fine.
  for (const char* name : {"UTF8", "utf-8", "unicode"}) {
    auto utf8 = testing_support::ParseIsolated(Dsn(std::string("client_encoding=") + name));
    ASSERT_TRUE(utf8);
    auto ok = pg::Connection::Connect(*utf8);
    ASSERT_THAT(ok, IsOk()) << name;
    EXPECT_EQ((*ok)->parameter("client_encoding"), "UTF8");
  }
}

}  // namespace
}  // namespace orm
