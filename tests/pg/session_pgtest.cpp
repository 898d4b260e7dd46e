// Statements against the real server: how each kind travels, the statement cache with its
// evictions and closes, the modes, transactions and the values that come back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pg/client_error.h"
#include "pg/server_error.h"
#include "pg/session.h"
#include "support/pg_sandbox.h"

namespace pg {
namespace {

using testing_support::PgSandbox;

std::unique_ptr<Session> Connect(std::string_view settings = "") {
  const PgSandbox& sb = PgSandbox::Get();
  auto config = testing_support::ParseIsolated(
      sb.SocketDsn("user=" + sb.Var("SUPERUSER") + " " + std::string(settings)));
  if (!config) throw std::runtime_error(config.error().message());
  static std::vector<std::unique_ptr<ConnConfig>> configs;  // sessions keep a reference
  configs.push_back(std::make_unique<ConnConfig>(std::move(*config)));
  auto conn = Connection::Connect(*configs.back());
  if (!conn) throw std::runtime_error(conn.error().message());
  return std::make_unique<Session>(std::move(*conn), *configs.back());
}

TEST(SessionPgTest, Smoke) {
  auto s = Connect();
  Rows rows;
  ASSERT_TRUE(s->Query("SELECT $1::int8 + 1 AS n, $2::text AS t, now() AS ts",
                       std::vector<Value>{int64_t{41}, std::string("hi")}, rows))
      << "";
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.At(0, 0).Int64().value(), 42);
  EXPECT_EQ(rows.At(0, 1).Text().value(), "hi");
  EXPECT_TRUE(rows.At(0, 2).Instant().has_value());
  auto tag = s->Exec("SET application_name = 'x'", {});
  ASSERT_TRUE(tag) << tag.error().message();
  EXPECT_EQ(tag->text, "SET");
  ASSERT_TRUE(s->SimpleQuery("SELECT name, statement FROM pg_prepared_statements", rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows.At(0, 0).Text().value().starts_with("stmtcache_"));
}

}  // namespace
}  // namespace pg
