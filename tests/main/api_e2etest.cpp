// The whole API end to end: the real bootstrap, the sandbox PostgreSQL, and a fake Runtime API
// handing out API Gateway proxy events.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>

#include "support/bootstrap_run.h"
#include "support/fake_runtime_api.h"

namespace {

using testing_support::BootstrapPath;
using testing_support::FakeEvent;
using testing_support::FakeRuntimeApi;
using testing_support::FreshSandboxDatabase;
using testing_support::QuotedInJson;
using testing_support::RunProcess;
using testing_support::SandboxDbUrl;
using testing_support::SandboxPsql;
using testing_support::WorkDirWithEnv;

// Builds an API Gateway proxy event as JSON text. The body is escaped with QuotedInJson because it
// sits inside a JSON string, while query is spliced in raw, so callers pass JSON object text or
// the default literal null. Example: Event("GET", "/ping") yields a Content-Type of
// application/json, queryStringParameters null and "body":"". It also carries the fixed domain
// api.example.com, from which the redirect Locations below are built.
std::string Event(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& content_type = "application/json",
                  const std::string& query = "null") {
  // An empty content type sends no header at all; the third step relies on this so its fields
  // arrive only as query parameters.
  std::string headers =
      content_type.empty() ? "{}" : R"({"Content-Type":[")" + content_type + R"("]})";
  return R"({"httpMethod":")" + method + R"(","path":")" + path + R"(","multiValueHeaders":)" +
         headers + R"(,"queryStringParameters":)" + query +
         R"(,"requestContext":{"domainName":"api.example.com","identity":{"sourceIp":"10.1.2.3"}},"body":")" +
         QuotedInJson(body) + R"("})";
}

// The response document with the varying instants replaced by "T".
std::string Normalized(const std::string& document) {
  // Works on the outer response, where the body JSON is escaped once more, so each quote shows as
  // a backslash and a quote. The value match stops at the next backslash, which opens its closing
  // escaped quote. Both timestamps become "T" so documents compare byte for byte, as PostJson
  // expects.
  static const std::regex instant(R"re(\\"(CreatedAt|UpdatedAt)\\":\\"[^\\]*\\")re");
  return std::regex_replace(document, instant, R"(\"$1\":\"T\")");
}

// The proxy response the bootstrap is expected to write: headers null, Content-Type as the only
// multi-value header, and body_json escaped into the body string. Example: Doc(200,
// {"message":"pong"}) ends in ,"body":"{\"message\":\"pong\"}"}.
std::string Doc(int status, const std::string& body_json,
                const std::string& content_type = "application/json; charset=utf-8") {
  return R"({"statusCode":)" + std::to_string(status) +
         R"(,"headers":null,"multiValueHeaders":{"Content-Type":[")" + content_type +
         R"("]},"body":")" + QuotedInJson(body_json) + R"("})";
}

std::string PostJson(int id, const std::string& title, const std::string& body) {
  return R"({"ID":)" + std::to_string(id) +
         R"(,"CreatedAt":"T","UpdatedAt":"T","DeletedAt":null,"Title":")" + title +
         R"(","Body":")" + body + R"("})";
}

// Nineteen events go to one bootstrap process and are answered in order against a fresh database,
// so created posts get IDs 1, 2 and 3. The steps cover JSON, form and query-parameter creates, and
// partial updates where absent fields keep their values. They also cover missing IDs answering 500
// with an empty error object, a delete that answers 200 twice, a malformed body answering 400,
// trailing-slash redirects, and an unmatched method answering 404.
TEST(Api, WholeApiThroughProxyEvents) {
  std::string db = FreshSandboxDatabase("api_e2e");
  FakeRuntimeApi api;
  struct Step {
    std::string event;
    std::string want;  // normalized document; empty: checked separately
  };
  // Results are read back by position: indexes 12, 13, 14 and 16 below name the list, the two bad
  // IDs and the 307, so inserting or reordering steps means moving those checks too.
  const std::vector<Step> steps = {
      {Event("POST", "/api/v1/posts/", R"({"title":"Hello","body":"World <&>"})"),
       Doc(201, R"({"post":)" + PostJson(1, "Hello", "World \\u003c\\u0026\\u003e") + "}")},
      {Event("POST", "/api/v1/posts/", "Title=Form&Body=B+1", "application/x-www-form-urlencoded"),
       Doc(201, R"({"post":)" + PostJson(2, "Form", "B 1") + "}")},
      {Event("POST", "/api/v1/posts/", "", "", R"({"Title":"Query"})"),
       Doc(201, R"({"post":)" + PostJson(3, "Query", "") + "}")},
      {Event("GET", "/api/v1/posts/1"),
       Doc(200, R"({"post":)" + PostJson(1, "Hello", "World \\u003c\\u0026\\u003e") + "}")},
      {Event("PUT", "/api/v1/posts/1", R"({"Title":"New"})"),
       Doc(200, R"({"post":)" + PostJson(1, "New", "World \\u003c\\u0026\\u003e") + "}")},
      {Event("PUT", "/api/v1/posts/1", R"({"Body":"B2"})"),
       Doc(200, R"({"post":)" + PostJson(1, "New", "B2") + "}")},
      {Event("PUT", "/api/v1/posts/1", "{}"),
       Doc(200, R"({"post":)" + PostJson(1, "New", "B2") + "}")},
      {Event("PUT", "/api/v1/posts/999", R"({"Title":"x"})"), Doc(500, R"({"error":{}})")},
      {Event("DELETE", "/api/v1/posts/2"), Doc(200, R"({"message":"Post deleted successfully"})")},
      {Event("DELETE", "/api/v1/posts/2"), Doc(200, R"({"message":"Post deleted successfully"})")},
      {Event("GET", "/api/v1/posts/2"), Doc(500, R"({"error":{}})")},
      {Event("POST", "/api/v1/posts/", "{"), Doc(400, R"({"error":{}})")},
      {Event("GET", "/api/v1/posts/"), ""},  // the server's order: checked below
      {Event("GET", "/api/v1/posts/abc"), ""},
      {Event("GET", "/api/v1/posts/9223372036854775808"), ""},
      {Event("GET", "/api/v1/posts"),
       R"({"statusCode":301,"headers":null,"multiValueHeaders":{"Content-Type":["text/html; charset=utf-8"],"Location":["https://api.example.com/api/v1/posts/"]},"body":"<a href=\"https://api.example.com/api/v1/posts/\">Moved Permanently</a>.\n\n"})"},
      {Event("POST", "/api/v1/posts"), ""},
      {Event("PATCH", "/api/v1/posts/1"), Doc(404, "404 page not found", "text/plain")},
      {Event("GET", "/ping"), Doc(200, R"({"message":"pong"})")},
  };
  // Request IDs r0, r1 and so on are queued in step order.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    api.Push({"r" + std::to_string(i), steps[i].event, {}});
  }
  // Once the events are used up, the next poll for an invocation gets status 500, which ends the
  // bootstrap's loop with exit status 1, so the process stops by itself.
  api.PushStatus(500);
  // Release mode keeps the route table and other debug lines out of stdout; the database URL comes
  // from the .env in the work directory.
  auto run = RunProcess(BootstrapPath(), {},
                        {{"AWS_LAMBDA_RUNTIME_API", api.address()}, {"TRELLIS_MODE", "release"}},
                        WorkDirWithEnv("DB_URL=" + SandboxDbUrl("postgres", db) + "\n"));
  auto results = api.WaitForResults(steps.size());
  // Asserted before the results are indexed; on a short count the process's stderr and stdout show
  // why the run stopped.
  ASSERT_EQ(results.size(), steps.size()) << run.err << run.out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // is_error stays false even for 4xx and 5xx answers: those are status codes inside a normal
    // proxy response, not invocation errors.
    EXPECT_FALSE(results[i].is_error) << i << results[i].body;
    if (!steps[i].want.empty()) {
      EXPECT_EQ(Normalized(results[i].body), steps[i].want) << "step " << i;
    }
  }
  // The list holds the two live posts in whatever order the server returned them.
  std::string a = PostJson(1, "New", "B2"), b = PostJson(3, "Query", "");
  // Step 12 lists posts 1 and 3 only, because post 2 was deleted in steps 8 and 9.
  std::string list = Normalized(results[12].body);
  EXPECT_TRUE(list == Doc(200, R"({"posts":[)" + a + "," + b + "]}") ||
              list == Doc(200, R"({"posts":[)" + b + "," + a + "]}"))
      << list;
  // Step 13's ID "abc" reaches PostgreSQL and fails there with SQLSTATE 22P02, invalid text
  // representation. The error object then carries its Code, unlike the empty error object of a
  // missing row.
  EXPECT_NE(results[13].body.find(R"(\"Code\":\"22P02\")"), std::string::npos) << results[13].body;
  EXPECT_TRUE(results[13].body.starts_with(R"({"statusCode":500,)"));
  // Step 14's ID is one past the largest int64, so the server rejects it with 22003, numeric value
  // out of range.
  EXPECT_NE(results[14].body.find(R"(\"Code\":\"22003\")"), std::string::npos) << results[14].body;
  // Step 16, a POST without the trailing slash, gets 307 rather than the GET's 301, with only a
  // Location header and an empty body.
  EXPECT_EQ(
      results[16].body,
      R"({"statusCode":307,"headers":null,"multiValueHeaders":{"Location":["https://api.example.com/api/v1/posts/"]},"body":""})");
  // The malformed create inserted nothing, and the deleted post kept its row.
  EXPECT_EQ(SandboxPsql(db, "SELECT count(*), count(deleted_at) FROM posts"), "3|1\n");
}

// The cold start's migration fails with 42501, insufficient privilege, and logs it on stdout. The
// process still serves: ping answers 200, and the list answers 500 with a body naming 42P01,
// undefined table.
TEST(Api, MigrationFailureStillServesPing) {
  std::string db = FreshSandboxDatabase("api_e2e_noperm");
  FakeRuntimeApi api;
  api.Push({"p", Event("GET", "/ping"), {}});
  api.Push({"l", Event("GET", "/api/v1/posts/"), {}});
  api.PushStatus(500);
  // A role that may connect but not create tables in the public schema.
  auto run = RunProcess(BootstrapPath(), {},
                        {{"AWS_LAMBDA_RUNTIME_API", api.address()}, {"TRELLIS_MODE", "release"}},
                        WorkDirWithEnv("DB_URL=" + SandboxDbUrl("posts_trust", db) + "\n"));
  auto results = api.WaitForResults(2);
  ASSERT_EQ(results.size(), 2u) << run.err << run.out;
  EXPECT_EQ(results[0].body, Doc(200, R"({"message":"pong"})"));
  EXPECT_TRUE(results[1].body.starts_with(R"({"statusCode":500,)")) << results[1].body;
  EXPECT_NE(results[1].body.find("42P01"), std::string::npos) << results[1].body;
  EXPECT_NE(run.out.find("42501"), std::string::npos) << run.out;  // the migration's failure
}

// A first run with nothing to serve only migrates and stops. A row dated in year 10000 is then
// written directly; PostgreSQL stores it, but the JSON form allows years 0 to 9999. So both the
// single read and the list answer 500 with an empty error object, and the range message appears
// only on stdout.
TEST(Api, AStoredInstantWithoutAJsonFormAnswers500) {
  std::string db = FreshSandboxDatabase("api_e2e_year");
  std::string env = "DB_URL=" + SandboxDbUrl("postgres", db) + "\n";
  {
    FakeRuntimeApi api;  // a first cold start creates the table
    api.PushStatus(500);
    auto run = RunProcess(BootstrapPath(), {},
                          {{"AWS_LAMBDA_RUNTIME_API", api.address()}, {"TRELLIS_MODE", "release"}},
                          WorkDirWithEnv(env));
  }
  // RETURNING id prints 1, the first ID of the fresh table.
  ASSERT_EQ(SandboxPsql(db,
                        "INSERT INTO posts (created_at, updated_at, title, body) VALUES "
                        "('10000-01-01 00:00:00+00', now(), 'far', 'future') RETURNING id"),
            "1\n");
  FakeRuntimeApi api;
  api.Push({"g", Event("GET", "/api/v1/posts/1"), {}});
  api.Push({"l", Event("GET", "/api/v1/posts/"), {}});
  api.PushStatus(500);
  auto run = RunProcess(BootstrapPath(), {},
                        {{"AWS_LAMBDA_RUNTIME_API", api.address()}, {"TRELLIS_MODE", "release"}},
                        WorkDirWithEnv(env));
  auto results = api.WaitForResults(2);
  ASSERT_EQ(results.size(), 2u) << run.err << run.out;
  for (const auto& result : results) EXPECT_EQ(result.body, Doc(500, R"({"error":{}})"));
  EXPECT_NE(run.out.find("year outside of range [0,9999]"), std::string::npos) << run.out;
}

// The route table is printed at start when debug output is on. The loop below copies lines from
// the ping route up to, but not including, the first debug line whose text begins with "redirect".
TEST(Api, DebugModePrintsTheRouteTable) {
  std::string db = FreshSandboxDatabase("api_e2e_debug");
  FakeRuntimeApi api;
  api.PushStatus(500);
  auto run = RunProcess(
      BootstrapPath(), {}, {{"AWS_LAMBDA_RUNTIME_API", api.address()}, {"TRELLIS_MODE", ""}},
      WorkDirWithEnv("TRELLIS_MODE=release\nDB_URL=" + SandboxDbUrl("postgres", db) + "\n"));
  // The mode set only in .env has no effect: debug output appears.
  std::string routes;
  // 16 is the length of the "[TRELLIS-debug] " prefix, so compare looks at the word right after
  // it. If no line begins with "redirect", the loop runs on to the last debug line.
  for (std::size_t at = run.out.find("[TRELLIS-debug] GET    /ping"); at != std::string::npos;) {
    std::size_t end = run.out.find('\n', at);
    routes += run.out.substr(at, end - at + 1);
    at = run.out.find("[TRELLIS-debug] ", end);
    if (at != std::string::npos && run.out.compare(at + 16, 8, "redirect") == 0) break;
  }
  // Six routes in registration order, each with three handlers.
  EXPECT_EQ(routes,
            "[TRELLIS-debug] GET    /ping                     --> Ping (3 handlers)\n"
            "[TRELLIS-debug] POST   /api/v1/posts/            --> CreatePost (3 handlers)\n"
            "[TRELLIS-debug] GET    /api/v1/posts/            --> GetPosts (3 handlers)\n"
            "[TRELLIS-debug] GET    /api/v1/posts/:id         --> GetSinglePost (3 handlers)\n"
            "[TRELLIS-debug] PUT    /api/v1/posts/:id         --> UpdatePost (3 handlers)\n"
            "[TRELLIS-debug] DELETE /api/v1/posts/:id         --> DeletePost (3 handlers)\n")
      << run.out;
}

// Port 1 on the loopback has no server, so opening the database fails during the cold start.
// stdout gets the detailed log line, stderr ends with the fatal message, and the process exits 1
// before asking the fake Runtime API for any invocation.
TEST(Api, UnreachableDatabaseStopsWithTwoLines) {
  FakeRuntimeApi api;
  auto run = RunProcess(
      BootstrapPath(), {}, {{"AWS_LAMBDA_RUNTIME_API", api.address()}, {"TRELLIS_MODE", "release"}},
      WorkDirWithEnv("DB_URL=postgres://nobody@127.0.0.1:1/none?sslmode=disable\n"));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.out.find("[error] \x1b[0mfailed to initialize database, got error failed to "
                         "connect to `host=127.0.0.1 user=nobody database=none`: dial error"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(run.err.ends_with(" Failed to connect database\n")) << run.err;
  EXPECT_TRUE(api.next_requests().empty());
}

}  // namespace
