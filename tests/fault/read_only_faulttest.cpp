// A database that turned read-only (default_transaction_read_only, as on a standby or a database
// put into maintenance): every write answers 500 with the server's report and changes nothing,
// reads go on, and the process keeps serving.
#include <gtest/gtest.h>

#include "fault_fixture.h"

namespace fault_test {
namespace {

TEST(ReadOnlyDatabase, WritesAnswer500WithTheServersReportAndReadsGoOn) {
  std::string db = FreshDatabase("fault_read_only");
  const auto& sandbox = testing_support::PgSandbox::Get();
  std::string db_url = "postgres://postgres@/" + db + "?host=" + sandbox.Var("SOCKET_DIR") +
                       "&port=" + sandbox.port() + "&sslmode=disable";
  std::string id;
  {
    // The table and a post, written while the database still takes writes.
    Function writable("fault_read_only_rw", db_url);
    auto created = writable.Create("kept");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << created->body << writable.Log();
    id = IdOf(created->body);
  }
  SqlSession sql(SharedDsn(db));
  sql.Exec("ALTER DATABASE " + db + " SET default_transaction_read_only = on");
  const std::string before = sql.Value("SELECT string_agg(posts::text, ';') FROM posts");

  Function function("fault_read_only", db_url);
  auto created = function.Create("refused");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 500);
  EXPECT_TRUE(IsServerError(created->body, "ERROR", "25006",
                            "cannot execute INSERT in a read-only transaction"));
  EXPECT_EQ(created->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto updated = function.Update(id, "refused");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, 500);
  EXPECT_TRUE(IsServerError(updated->body, "ERROR", "25006",
                            "cannot execute UPDATE in a read-only transaction"));
  auto deleted = function.Delete("/api/v1/posts/" + id);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 500);
  EXPECT_TRUE(IsServerError(deleted->body, "ERROR", "25006",
                            "cannot execute UPDATE in a read-only transaction"));

  auto read = function.Get("/api/v1/posts/" + id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200) << read->body;
  EXPECT_NE(read->body.find(R"("Title":"kept")"), std::string::npos) << read->body;
  auto list = function.Get("/api/v1/posts/");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200) << list->body;
  EXPECT_NE(list->body.find(R"("ID":)" + id + ","), std::string::npos) << list->body;

  EXPECT_EQ(sql.Value("SELECT string_agg(posts::text, ';') FROM posts"), before);
  EXPECT_EQ(function.ColdStarts(), 1) << function.Log();
  EXPECT_EQ(function.Processes().size(), 1u);
}

}  // namespace
}  // namespace fault_test
