// The post handlers as the routes register them, on a database handle the test opens and hands in
// (a fresh database in the sandbox): no process-wide handle exists here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "initializers/database.h"
#include "orm/pg_fixture.h"
#include "orm/posts/migrator.h"
#include "routes/index.h"
#include "support/output_capture.h"
#include "support/recording_writer.h"
#include "web/router.h"
#include "web/service_routes.h"

namespace controllers {
namespace {

using testing_support::RecordingWriter;

class PostsHandlersTest : public orm::testing::StorageTest {
 protected:
  void SetUp() override {
    orm::testing::StorageTest::SetUp();
    ASSERT_TRUE(orm::MigratePostTable(*db_));
    router_ =
        std::make_unique<web::Router>(web::RouterOptions{.mode = web::Mode::kRelease,
                                                         .out_fd = out_.fd(),
                                                         .err_fd = err_.fd(),
                                                         .clock = {},
                                                         .is_terminal = [](int) { return false; }});
    ASSERT_TRUE(routes::AddRoutes(router_->Group("/api/v1"), *db_));
  }

  // Serves one request; the instants in the answer are replaced by "T".
  RecordingWriter Serve(std::string method, std::string path, std::string body = "",
                        std::string content_type = "application/json") {
    base::HeaderMap header;
    if (!content_type.empty()) base::AddHeader(header, "Content-Type", content_type);
    base::HttpRequest request =
        web::route_testing::MakeRequest(std::move(method), std::move(path), "", header);
    request.body = std::move(body);
    request.content_length = static_cast<std::int64_t>(request.body.size());
    RecordingWriter w;
    router_->Serve(request, w);
    static const std::regex instant(R"re("(CreatedAt|UpdatedAt)":"[^"]*")re");
    w.body = std::regex_replace(w.body, instant, R"("$1":"T")");
    return w;
  }

  testing_support::OutputCapture out_;
  testing_support::OutputCapture err_;
  std::unique_ptr<web::Router> router_;
};

std::string PostJson(int id, const std::string& title, const std::string& body) {
  return R"({"ID":)" + std::to_string(id) +
         R"(,"CreatedAt":"T","UpdatedAt":"T","DeletedAt":null,"Title":")" + title +
         R"(","Body":")" + body + R"("})";
}

TEST_F(PostsHandlersTest, EveryHandlerWorksOnTheHandleItWasGiven) {
  ASSERT_EQ(initializers::DB, nullptr);
  struct Step {
    std::string method, path, body, content_type;
    int status;
    std::string want;
  };
  const Step steps[] = {
      {"POST", "/api/v1/posts/", R"({"title":"Hello","body":"World"})", "application/json", 201,
       R"({"post":)" + PostJson(1, "Hello", "World") + "}"},
      {"POST", "/api/v1/posts/", "Title=Two&Body=B", "application/x-www-form-urlencoded", 201,
       R"({"post":)" + PostJson(2, "Two", "B") + "}"},
      {"POST", "/api/v1/posts/", "{", "application/json", 400, R"({"error":{}})"},
      {"GET", "/api/v1/posts/1", "", "", 200, R"({"post":)" + PostJson(1, "Hello", "World") + "}"},
      {"PUT", "/api/v1/posts/1", R"({"Title":"New"})", "application/json", 200,
       R"({"post":)" + PostJson(1, "New", "World") + "}"},
      {"PUT", "/api/v1/posts/1", R"({"Title":5})", "application/json", 400, R"({"error":{}})"},
      {"PUT", "/api/v1/posts/9", R"({"Title":"x"})", "application/json", 500, R"({"error":{}})"},
      {"DELETE", "/api/v1/posts/2", "", "", 200, R"({"message":"Post deleted successfully"})"},
      {"GET", "/api/v1/posts/2", "", "", 500, R"({"error":{}})"},
      {"GET", "/api/v1/posts/", "", "", 200, R"({"posts":[)" + PostJson(1, "New", "World") + "]}"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method + " " + s.path + " " + s.body);
    RecordingWriter w = Serve(s.method, s.path, s.body, s.content_type);
    EXPECT_EQ(w.status, s.status);
    EXPECT_EQ(w.body, s.want);
  }
  // What the handlers changed is in the database they were given: the failed binds stored
  // nothing, the delete is soft.
  EXPECT_EQ(Sql("SELECT id, title, body, deleted_at IS NULL FROM posts ORDER BY id"),
            "1|New|World|t\n2|Two|B|f");
}

// The line of the handler `handler` in postsControllers.cpp that calls `call`.
int HandlerLine(std::string_view handler, std::string_view call) {
  std::ifstream in(std::string(std::getenv("POSTS_SOURCE_DIR")) +
                   "/src/controllers/postsControllers.cpp");
  bool inside = false;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.find("Posts::" + std::string(handler) + "(") != std::string::npos) inside = true;
    if (inside && line.find(call) != std::string::npos) return n;
  }
  return -1;
}

TEST_F(PostsHandlersTest, TheStatementLogLocatesAFailureAtTheHandlersLine) {
  ASSERT_EQ(Serve("GET", "/api/v1/posts/41").status, 500);
  const std::string location = "\x1b[31;1msrc/controllers/postsControllers.cpp:" +
                               std::to_string(HandlerLine("GetSinglePost", "FindPostByID("));
  EXPECT_NE(StatementLogText().find(location + " \x1b[35;1mrecord not found\n"), std::string::npos)
      << location << "\n"
      << StatementLogText();
}

}  // namespace
}  // namespace controllers
