// The post list's pages and its size limit, end to end: the real bootstrap, the sandbox
// PostgreSQL and a fake Runtime API handing out proxy events.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/bootstrap_run.h"
#include "support/fake_runtime_api.h"

namespace {

using testing_support::BootstrapPath;
using testing_support::FakeRuntimeApi;
using testing_support::FreshSandboxDatabase;
using testing_support::QuotedInJson;
using testing_support::RunProcess;
using testing_support::SandboxDbUrl;
using testing_support::SandboxPsql;
using testing_support::WorkDirWithEnv;

// 6 × 1024 × 1024 bytes; a paged answer must fit within it.
constexpr std::size_t kLambdaResponseLimit = 6'291'456;

// A GET on the list path with query_json spliced in raw, so callers pass JSON object text or null;
// the event has no headers and no body.
std::string ListEvent(const std::string& query_json) {
  return R"({"httpMethod":"GET","path":"/api/v1/posts/","queryStringParameters":)" + query_json +
         R"(,"requestContext":{"domainName":"api.example.com"}})";
}

// Adds a Link header only when link is non-empty; the link is escaped because its rel="next" holds
// quotes. Unlike api_e2etest's Doc, the content type is fixed.
std::string Document(int status, const std::string& body_json, const std::string& link = "") {
  std::string headers = R"("Content-Type":["application/json; charset=utf-8"])";
  if (!link.empty()) headers += R"(,"Link":[")" + QuotedInJson(link) + R"("])";
  return R"({"statusCode":)" + std::to_string(status) + R"(,"headers":null,"multiValueHeaders":{)" +
         headers + R"(},"body":")" + QuotedInJson(body_json) + R"("})";
}

// Replaces both escaped timestamps in the outer document with "T" so pages compare byte for byte.
std::string WithoutInstants(const std::string& document) {
  static const std::regex instant(R"re(\\"(CreatedAt|UpdatedAt)\\":\\"[^\\]*\\")re");
  return std::regex_replace(document, instant, R"(\"$1\":\"T\")");
}

// title_json and body_json are inserted as they stand, so they must already be escaped as the
// server writes them.
std::string PostJson(int id, const std::string& title_json, const std::string& body_json) {
  return R"({"ID":)" + std::to_string(id) +
         R"(,"CreatedAt":"T","UpdatedAt":"T","DeletedAt":null,"Title":")" + title_json +
         R"(","Body":")" + body_json + R"("})";
}

// A database whose posts table a first cold start created, then filled by `sql`.
std::string DatabaseWith(const std::string& name, const std::string& sql) {
  std::string db = FreshSandboxDatabase(name);
  FakeRuntimeApi api;
  // The single 500 ends the cold start right after migration, so the posts table exists before sql
  // runs; psql's output is ignored.
  api.PushStatus(500);
  RunProcess(BootstrapPath(), {},
             {{"AWS_LAMBDA_RUNTIME_API", api.address()}, {"TRELLIS_MODE", "release"}},
             WorkDirWithEnv("DB_URL=" + SandboxDbUrl("postgres", db) + "\n"));
  SandboxPsql(db, sql);
  return db;
}

// Runs one bootstrap process per call and answers the events in order. The count check is an
// EXPECT so the caller still gets whatever arrived; callers assert the size before indexing.
std::vector<testing_support::PostedResult> Invoke(const std::string& db,
                                                  const std::vector<std::string>& events) {
  FakeRuntimeApi api;
  for (std::size_t i = 0; i < events.size(); ++i) {
    api.Push({"r" + std::to_string(i), events[i], {}});
  }
  api.PushStatus(500);
  auto run = RunProcess(BootstrapPath(), {},
                        {{"AWS_LAMBDA_RUNTIME_API", api.address()}, {"TRELLIS_MODE", "release"}},
                        WorkDirWithEnv("DB_URL=" + SandboxDbUrl("postgres", db) + "\n"));
  auto results = api.WaitForResults(events.size());
  EXPECT_EQ(results.size(), events.size()) << run.err << run.out;
  return results;
}

// Three posts are listed six ways. No query lists all three. limit 2 gives posts 1 and 2 with a
// Link to after=2, the last ID of that full page. limit 2 after 2 gives post 3 alone and no Link,
// since that page is not full. after 1 alone gives posts 2 and 3. limit 0 and a non-numeric after
// are refused with 400.
TEST(ListPages, PagesLinksAndRefusedQueries) {
  // Texts that need every kind of escape, twice over in the document.
  std::string db =
      DatabaseWith("list_pages_e2e",
                   "INSERT INTO posts (created_at, updated_at, title, body) VALUES "
                   "(now(), now(), E'q\"uo\\\\te <&>' || U&'\\2028' || E' \u00e9\\x01\\n', 'b1'), "
                   "(now(), now(), 'two', E'\\t\\\\\"'), (now(), now(), '', 'three')");
  const std::string p1 = PostJson(1, R"(q\"uo\\te \u003c\u0026\u003e\u2028 é\u0001\n)", "b1");
  const std::string p2 = PostJson(2, "two", R"(\t\\\")");
  const std::string p3 = PostJson(3, "", "three");
  auto results =
      Invoke(db, {ListEvent("null"), ListEvent(R"({"limit":"2"})"),
                  ListEvent(R"({"limit":"2","after":"2"})"), ListEvent(R"({"after":"1"})"),
                  ListEvent(R"({"limit":"0"})"), ListEvent(R"({"limit":"2","after":"x"})")});
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(WithoutInstants(results[0].body),
            Document(200, R"({"posts":[)" + p1 + "," + p2 + "," + p3 + "]}"));
  EXPECT_EQ(WithoutInstants(results[1].body), Document(200, R"({"posts":[)" + p1 + "," + p2 + "]}",
                                                       R"(<?limit=2&after=2>; rel="next")"));
  EXPECT_EQ(WithoutInstants(results[2].body), Document(200, R"({"posts":[)" + p3 + "]}"));
  EXPECT_EQ(WithoutInstants(results[3].body),
            Document(200, R"({"posts":[)" + p2 + "," + p3 + "]}"));
  EXPECT_EQ(results[4].body,
            Document(400, R"({"error":"limit must be a whole number from 1 to 1000"})"));
  EXPECT_EQ(results[5].body,
            Document(400, R"({"error":"after must be the ID of a post: a whole number from 0 to )"
                          R"(9223372036854775807"})"));
}

// Seven bodies of 1,000,000 bytes make about 7 MB, past 6,291,456, so the unpaged list answers 500
// with a message about paging. limit 5 gives about 5 MB, which fits, and as a full page it names
// after=5 in its Link.
TEST(ListPages, AListPastLambdasResponseLimitSaysToPage) {
  // Seven posts of a million bytes: 7 MB of text, past the limit; five of them fit.
  std::string db =
      DatabaseWith("list_limit_e2e",
                   "INSERT INTO posts (created_at, updated_at, title, body) SELECT "
                   "now(), now(), 't', repeat('x', 1000000) FROM generate_series(1, 7)");
  auto results = Invoke(db, {ListEvent("null"), ListEvent(R"({"limit":"5"})")});
  ASSERT_EQ(results.size(), 2u);
  // The oversize list comes back as a 500 response, not as an invocation error.
  EXPECT_FALSE(results[0].is_error);
  EXPECT_EQ(
      results[0].body,
      Document(500, R"({"error":"the list of posts is too large for one response: ask for it in )"
                    R"(pages, ?limit=100 for the first and ?limit=100\u0026after=\u003cthe last )"
                    R"(ID of a page\u003e for each next one (each full page names the next in )"
                    R"x(its Link header)"})x"));
  EXPECT_FALSE(results[1].is_error);
  EXPECT_LE(results[1].body.size(), kLambdaResponseLimit);
  EXPECT_TRUE(results[1].body.starts_with(R"({"statusCode":200,)"))
      << results[1].body.substr(0, 300);
  EXPECT_NE(results[1].body.find(R"("Link":["<?limit=5&after=5>; rel=\"next\""])"),
            std::string::npos)
      << results[1].body.substr(0, 300);
}

}  // namespace
