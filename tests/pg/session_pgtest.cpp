// Statements against the real server: how each kind travels (seen in pg_prepared_statements and
// the server's statement log), the statement cache with its evictions and closes, the execution
// modes with the store's statements, and transactions.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pg/client_error.h"
#include "pg/session.h"
#include "pg/wire/server_error.h"
#include "support/pg_sandbox.h"
#include "support/status_matchers.h"

namespace pg {
namespace {

using testing_support::HasError;
using testing_support::HasErrorMessage;
using testing_support::IsOk;

using testing_support::PgSandbox;

std::unique_ptr<Session> Connect(std::string_view settings = "") {
  const PgSandbox& sb = PgSandbox::Get();
  auto config = testing_support::ParseIsolated(
      sb.SocketDsn("user=" + sb.Var("SUPERUSER") + " " + std::string(settings)));
  if (!config) throw std::runtime_error(config.error().message());
  auto conn = Connection::Connect(*config);
  if (!conn) throw std::runtime_error(conn.error().message());
  return std::make_unique<Session>(std::move(*conn), *config);
}

// The statements prepared in the session: text -> name. Sent as a simple query, which never
// enters the cache (but does let pending closes go first).
std::map<std::string, std::string> Prepared(Session& s) {
  Rows rows;
  auto listed = s.SimpleQuery("SELECT statement, name FROM pg_prepared_statements", rows);
  if (!listed) throw std::runtime_error(listed.error().message());
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < rows.size(); ++i) out[*rows.At(i, 0).Text()] = *rows.At(i, 1).Text();
  return out;
}

uint64_t NameNumber(const std::string& name) { return std::stoull(name.substr(10)); }

// The server's statement log from `from` on, once it holds `wanted` (it is written
// asynchronously).
std::string ServerLogSince(size_t from, std::string_view wanted) {
  std::string text;
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(PgSandbox::Get().Var("LOG"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    text = s.str().substr(std::min(from, s.str().size()));
    if (text.find(wanted) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return text;
}

size_t ServerLogSize() {
  std::ifstream in(PgSandbox::Get().Var("LOG"), std::ios::binary | std::ios::ate);
  return static_cast<size_t>(in.tellg());
}

std::string Code(const base::Error& error) {
  const ServerError* fields = AsServerError(error);
  return fields == nullptr ? "client: " + error.message() : fields->code;
}

TEST(SessionPgTest, EachStatementKindTravelsItsOwnWay) {
  auto s = Connect("application_name=kinds");
  const size_t log_from = ServerLogSize();
  // Without rows and arguments: a simple query, never cached.
  ASSERT_TRUE(s->Exec("CREATE TEMP TABLE kinds (id int8, t text)", {}));
  EXPECT_TRUE(Prepared(*s).empty());

  // With rows and no arguments: prepared under the next name.
  Rows rows;
  ASSERT_TRUE(s->Query("SELECT count(*) FROM kinds", {}, rows));
  EXPECT_EQ(rows.At(0, 0).Int64().value(), 0);
  auto first = Prepared(*s);
  ASSERT_EQ(first.size(), 1u);
  const std::string count_name = first.at("SELECT count(*) FROM kinds");

  // Without rows but with an argument: prepared under the number after it.
  const std::string insert = "INSERT INTO kinds VALUES ($1, $2)";
  auto inserted = s->Exec(insert, std::vector<Value>{int64_t{1}, std::string("a")});
  ASSERT_THAT(inserted, IsOk());
  EXPECT_EQ(inserted->text, "INSERT 0 1");
  EXPECT_EQ(inserted->RowsAffected(), 1);
  auto second = Prepared(*s);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(NameNumber(second.at(insert)), NameNumber(count_name) + 1);

  // Run again: executed by name, nothing prepared anew.
  ASSERT_TRUE(s->Exec(insert, std::vector<Value>{int64_t{2}, std::string("b")}));
  ASSERT_TRUE(s->Query("SELECT count(*) FROM kinds", {}, rows));
  EXPECT_EQ(rows.At(0, 0).Int64().value(), 2);
  EXPECT_EQ(Prepared(*s), second);

  // The argument count is the one the server reported; nothing is executed otherwise.
  auto short_of_one = s->Exec(insert, std::vector<Value>{int64_t{3}});
  ASSERT_THAT(short_of_one, HasError(kClientErrorKind, "expected 2 arguments, got 1"));

  std::string log = ServerLogSince(log_from, "execute " + second.at(insert));
  EXPECT_NE(log.find("statement: CREATE TEMP TABLE kinds (id int8, t text)"), std::string::npos);
  EXPECT_NE(log.find("execute " + count_name + ": SELECT count(*) FROM kinds"), std::string::npos);
  EXPECT_NE(log.find("execute " + second.at(insert) + ": " + insert), std::string::npos);
  EXPECT_EQ(log.find("DETAIL:  parameters: $1 = '3'"), std::string::npos);
}

TEST(SessionPgTest, EvictsTheLeastRecentlyUsedAndClosesItOnlyOutsideTransactions) {
  auto s = Connect();
  Rows rows;
  auto text = [](int i) { return "SELECT " + std::to_string(i) + " AS n"; };
  for (int i = 1; i <= 512; ++i) ASSERT_TRUE(s->Query(text(i), {}, rows));
  auto full = Prepared(*s);
  ASSERT_EQ(full.size(), 512u);
  // Using the first again makes the second the least recently used.
  ASSERT_TRUE(s->Query(text(1), {}, rows));
  ASSERT_TRUE(s->Query(text(513), {}, rows));
  EXPECT_EQ(s->statement_cache().size(), 512u);
  auto after = Prepared(*s);  // the close went out before this statement
  EXPECT_EQ(after.size(), 512u);
  EXPECT_EQ(after.count(text(2)), 0u);
  EXPECT_EQ(after.at(text(1)), full.at(text(1)));
  EXPECT_EQ(after.count(text(513)), 1u);

  // Inside a transaction the evicted statement stays on the server until the transaction ends.
  ASSERT_TRUE(s->Begin());
  ASSERT_TRUE(s->Query(text(514), {}, rows));
  auto inside = Prepared(*s);
  EXPECT_EQ(inside.size(), 513u);
  EXPECT_EQ(inside.at(text(3)), full.at(text(3)));
  ASSERT_TRUE(s->Commit());
  auto outside = Prepared(*s);
  EXPECT_EQ(outside.size(), 512u);
  EXPECT_EQ(outside.count(text(3)), 0u);
  // Re-running an evicted text prepares it afresh under a new name.
  ASSERT_TRUE(s->Query(text(2), {}, rows));
  EXPECT_GT(NameNumber(Prepared(*s).at(text(2))), NameNumber(full.at(text(2))));
}

TEST(SessionPgTest, AChangedTableDropsTheCachedStatement) {
  auto s = Connect();
  ASSERT_TRUE(s->Exec("CREATE TEMP TABLE changing (a int)", {}));
  ASSERT_TRUE(s->Exec("INSERT INTO changing VALUES (1)", {}));
  Rows rows;
  const std::string select = "SELECT * FROM changing";
  ASSERT_TRUE(s->Query(select, {}, rows));
  const std::string old_name = Prepared(*s).at(select);
  ASSERT_TRUE(s->Exec("ALTER TABLE changing ADD b text DEFAULT 'x'", {}));

  auto refused = s->Query(select, {}, rows);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), "0A000");
  EXPECT_FALSE(s->is_closed());

  auto again = s->Query(select, {}, rows);
  ASSERT_THAT(again, IsOk());
  ASSERT_EQ(rows.columns().size(), 2u);
  EXPECT_EQ(rows.At(0, 1).Text().value(), "x");
  auto now = Prepared(*s);
  EXPECT_EQ(now.size(), 1u);
  EXPECT_NE(now.at(select), old_name);
}

TEST(SessionPgTest, CommitAfterAFailedStatementReportsTheRollback) {
  auto s = Connect();
  ASSERT_TRUE(s->Begin());
  EXPECT_EQ(s->transaction_status(), 'T');
  Rows rows;
  auto failed = s->Query("SELECT 1/0", {}, rows);
  ASSERT_THAT(failed, HasErrorMessage("ERROR: division by zero (SQLSTATE 22012)"));
  EXPECT_EQ(s->transaction_status(), 'E');
  auto committed = s->Commit();
  ASSERT_THAT(committed, HasErrorMessage("commit unexpectedly resulted in rollback"));
  // The server is idle again: the connection stays usable.
  EXPECT_FALSE(s->is_closed());
  EXPECT_EQ(s->transaction_status(), 'I');
  ASSERT_TRUE(s->Query("SELECT 1", {}, rows));

  ASSERT_TRUE(s->Begin());
  ASSERT_TRUE(s->Rollback());
  EXPECT_EQ(s->transaction_status(), 'I');

  // A failed "begin" closes the connection (here: one already inside a transaction block is
  // fine for the server, so make the begin itself fail by ending the session under it).
  Rows pid;
  ASSERT_TRUE(s->SimpleQuery("SELECT pg_backend_pid()", pid));
  auto killer = Connect();
  Rows ignored;
  ASSERT_TRUE(killer->SimpleQuery("SELECT pg_terminate_backend(" + *pid.At(0, 0).Text() + ", 5000)",
                                  ignored));
  auto begun = s->Begin();
  ASSERT_FALSE(begun);
  EXPECT_TRUE(s->is_closed());
}

TEST(SessionPgTest, DisabledCachesRefuseTheirModes) {
  auto s = Connect("statement_cache_capacity=0");
  Rows rows;
  auto refused = s->Query("SELECT 1", {}, rows);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the cache_statement mode cannot be used with a disabled statement cache "
            "(statement_cache_capacity 0)");
  // Statements without rows and arguments still travel as simple queries.
  EXPECT_TRUE(s->Exec("SELECT 1", {}));

  auto d = Connect("default_query_exec_mode=cache_describe description_cache_capacity=0");
  auto also = d->Query("SELECT 1", {}, rows);
  ASSERT_FALSE(also);
  EXPECT_TRUE(also.error().message().starts_with("the cache_describe mode cannot be used"));
}

// The store's statements in every mode, on a table like the posts table.
class ModePgTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ModePgTest, RunsTheStoreStatements) {
  auto s = Connect("default_query_exec_mode=" + GetParam());
  ASSERT_TRUE(
      s->Exec("CREATE TEMP TABLE posts (id bigserial, created_at timestamptz, updated_at "
              "timestamptz, deleted_at timestamptz, title text, body text, PRIMARY KEY "
              "(id))",
              {}));
  const base::Instant now{1709296496, 789012999, 3600};
  const std::string title = "it's a \\'quoted' title -- with $1 \xc3\xa9";
  Rows rows;
  auto inserted = s->Query(
      R"(INSERT INTO "posts" ("created_at","updated_at","deleted_at","title","body") VALUES ($1,$2,$3,$4,$5) RETURNING "id")",
      std::vector<Value>{now, now, Null{}, title, std::string("")}, rows);
  ASSERT_THAT(inserted, IsOk());
  ASSERT_EQ(rows.size(), 1u);
  const uint64_t id = rows.At(0, 0).Uint64().value();
  EXPECT_EQ(rows.command_tag().text, "INSERT 0 1");

  const std::string find =
      R"(SELECT * FROM "posts" WHERE "posts"."id" = $1 AND "posts"."deleted_at" IS NULL ORDER BY "posts"."id" LIMIT 1)";
  ASSERT_TRUE(s->Query(find, std::vector<Value>{std::to_string(id)}, rows));
  ASSERT_EQ(rows.size(), 1u);
  auto col = [&](std::string_view name) { return rows.At(0, *rows.ColumnIndex(name)); };
  EXPECT_EQ(col("title").Text().value(), title);
  EXPECT_EQ(col("body").Text().value(), "");
  EXPECT_TRUE(col("deleted_at").is_null());
  base::Instant created = col("created_at").Instant().value();
  EXPECT_EQ(created.seconds, now.seconds);
  EXPECT_EQ(created.nanos, 789012000);  // truncated to the microsecond
  EXPECT_EQ(created.offset, base::LocalOffset(now.seconds));

  auto updated = s->Exec(
      R"(UPDATE "posts" SET "updated_at"=$1,"title"=$2 WHERE "posts"."deleted_at" IS NULL AND "id" = $3)",
      std::vector<Value>{now, std::string("new"), id});
  ASSERT_THAT(updated, IsOk());
  EXPECT_EQ(updated->RowsAffected(), 1);
  ASSERT_TRUE(s->Query(R"(SELECT * FROM "posts" WHERE "posts"."deleted_at" IS NULL)", {}, rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.At(0, *rows.ColumnIndex("title")).Text().value(), "new");
  EXPECT_EQ(rows.At(0, 0).Uint64().value(), id);

  // Bad ids are the server's to reject, whatever the mode.
  for (auto [bad, code] : {std::pair{"abc", "22P02"}, std::pair{"1; DROP TABLE posts", "22P02"},
                           std::pair{"9223372036854775808", "22003"}}) {
    auto refused = s->Query(find, std::vector<Value>{std::string(bad)}, rows);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(Code(refused.error()), code) << bad;
  }
  ASSERT_TRUE(s->Query(find, std::vector<Value>{std::string(" +0" + std::to_string(id))}, rows));
  EXPECT_EQ(rows.size(), 1u);

  // A zero byte: the server refuses it as text; written into SQL text it cannot travel at all.
  auto zero = s->Exec(R"(UPDATE "posts" SET "title"=$1 WHERE "id" = $2)",
                      std::vector<Value>{std::string("a\0b", 3), id});
  ASSERT_FALSE(zero);
  if (GetParam() == "simple_protocol") {
    EXPECT_EQ(zero.error().kind(), kClientErrorKind);
  } else {
    EXPECT_EQ(Code(zero.error()), "22021");
  }

  // Only the default mode leaves prepared statements behind.
  EXPECT_EQ(Prepared(*s).empty(), GetParam() != "cache_statement");
}

INSTANTIATE_TEST_SUITE_P(Modes, ModePgTest,
                         ::testing::Values("cache_statement", "cache_describe", "describe_exec",
                                           "exec", "simple_protocol"));

TEST(SessionPgTest, InlinedTextSurvivesEitherStringSetting) {
  auto s = Connect("default_query_exec_mode=simple_protocol");
  Rows rows;
  const std::string nasty = "quote ' backslash \\ both \\' end\\";
  for (const char* setting : {"on", "off"}) {
    ASSERT_TRUE(s->Exec(std::string("SET standard_conforming_strings = ") + setting, {}));
    ASSERT_EQ(s->connection().parameter("standard_conforming_strings"), setting);
    auto echoed = s->Query("SELECT $1::text AS t, $2::bytea AS b",
                           std::vector<Value>{nasty, Bytes{"\\'\x01"}}, rows);
    ASSERT_THAT(echoed, IsOk()) << setting;
    EXPECT_EQ(rows.At(0, 0).Text().value(), nasty) << setting;
    EXPECT_EQ(rows.At(0, 1).Bytes().value(), "\\'\x01") << setting;
  }
}

TEST(SessionPgTest, NothingIsInlinedOnceTheSessionLeavesUtf8) {
  auto s = Connect("default_query_exec_mode=simple_protocol");
  ASSERT_TRUE(s->Exec("SET client_encoding = 'SJIS'", {}));
  Rows rows;
  auto refused = s->Query("SELECT $1::text", std::vector<Value>{std::string("\x95\\'")}, rows);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "cannot write arguments into a query while client_encoding is SJIS");
  ASSERT_TRUE(s->Exec("SET client_encoding = 'UTF8'", {}));
  ASSERT_TRUE(s->Query("SELECT $1::text", std::vector<Value>{std::string("ok")}, rows));
}

}  // namespace
}  // namespace pg
