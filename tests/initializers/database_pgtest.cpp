// LoadDatabase against the sandbox: DB exists afterwards with one idle connection.
#include <gtest/gtest.h>

#include <cstdlib>

#include "initializers/database.h"
#include "pg/pool.h"
#include "support/pg_sandbox.h"

namespace initializers {
namespace {

TEST(LoadDatabasePgTest, OpensTheProcessWideHandle) {
  const testing_support::PgSandbox& sb = testing_support::PgSandbox::Get();
  ::setenv("DB_URL",
           ("postgres://" + sb.Var("SCRAM_USER") + ":" + sb.Var("SCRAM_PASSWORD") +
            "@127.0.0.1:" + sb.port() + "/" + sb.Var("DATABASE"))
               .c_str(),
           1);
  ASSERT_EQ(DB, nullptr);
  LoadDatabase();
  ASSERT_NE(DB, nullptr);
  EXPECT_EQ(DB->pool().idle_count(), 1u);
  auto conn = DB->pool().Acquire();
  ASSERT_TRUE(conn);
  EXPECT_TRUE((*conn)->connection().is_tls());
  DB->pool().Release(std::move(*conn));
  ::unsetenv("DB_URL");
}

}  // namespace
}  // namespace initializers
