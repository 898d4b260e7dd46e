// The whole posts API over real HTTP: local-gateway, bootstrap and the sandbox PostgreSQL.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <map>
#include <random>
#include <set>

#include "base/json_reader.h"
#include "gateway_process.h"

namespace local_gateway_test {
namespace {

using base::JsonValue;

const JsonValue* Find(const JsonValue& v, std::string_view key) {
  for (const auto& [k, m] : v.members()) {
    if (k == key) return &m;
  }
  return nullptr;
}

JsonValue Json(const std::string& text) {
  auto parsed = base::ParseJson(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : JsonValue();
}

// The one post in an answer {"post": {...}} as member -> text ("<null>" for null).
std::map<std::string, std::string> PostOf(const std::string& body) {
  std::map<std::string, std::string> out;
  JsonValue doc = Json(body);
  const JsonValue* post = Find(doc, "post");
  EXPECT_NE(post, nullptr) << body;
  if (post == nullptr) return out;
  for (const auto& [k, m] : post->members()) out[k] = m.is_null() ? "<null>" : m.text();
  return out;
}

// Titles of the posts in a list answer {"posts": [...]}, by ID.
std::map<std::string, std::string> TitlesById(const std::string& body) {
  std::map<std::string, std::string> out;
  JsonValue doc = Json(body);
  const JsonValue* posts = Find(doc, "posts");
  EXPECT_TRUE(posts != nullptr && posts->type() == JsonValue::Type::kArray) << body.substr(0, 200);
  if (posts == nullptr) return out;
  for (const JsonValue& p : posts->items()) out[Find(p, "ID")->text()] = Find(p, "Title")->text();
  return out;
}

std::string Unique(std::string_view prefix) {
  static std::atomic<int> counter{0};
  static const std::string run = std::to_string(std::random_device{}());
  return std::string(prefix) + "-" + run + "-" + std::to_string(++counter);
}

class PostsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string db_url = SandboxDbUrl();
    ASSERT_FALSE(db_url.empty()) << "the PostgreSQL sandbox is not running";
    gateway_ = new GatewayProcess(
        {"--concurrency", "4", "--binary-media-types", "application/x-msgpack"}, {Bootstrap()},
        {"TRELLIS_MODE=release"}, FunctionFolder("posts_api", "DB_URL=" + db_url + "\n"));
    ASSERT_FALSE(gateway_->url().empty()) << gateway_->Err();
  }
  static void TearDownTestSuite() {
    delete gateway_;
    gateway_ = nullptr;
  }

  static httplib::Client Client() {
    httplib::Client c("127.0.0.1", gateway_->port());
    c.set_read_timeout(60, 0);
    c.set_url_encode(false);
    return c;
  }
  static std::string Url() { return gateway_->url(); }

  static GatewayProcess* gateway_;
};
GatewayProcess* PostsApi::gateway_ = nullptr;

constexpr std::string_view kJson = "application/json; charset=utf-8";

TEST_F(PostsApi, CreateReadUpdateDeleteThroughHttp) {
  auto client = Client();
  std::string title = Unique("crud");
  auto created = client.Post("/api/v1/posts/", R"({"title":")" + title + R"(","body":"first"})",
                             "application/json");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201) << created->body;
  EXPECT_EQ(created->get_header_value("Content-Type"), kJson);
  auto post = PostOf(created->body);
  std::string id = post["ID"];
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(post["Title"], title);
  EXPECT_EQ(post["Body"], "first");
  EXPECT_EQ(post["DeletedAt"], "<null>");

  auto read = client.Get("/api/v1/posts/" + id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(PostOf(read->body)["Title"], title);

  auto list = client.Get("/api/v1/posts/");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(TitlesById(list->body)[id], title);

  auto updated = client.Put("/api/v1/posts/" + id, R"({"body":"second"})", "application/json");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, 200) << updated->body;
  auto after = PostOf(updated->body);
  EXPECT_EQ(after["Title"], title);
  EXPECT_EQ(after["Body"], "second");
  EXPECT_EQ(after["CreatedAt"], PostOf(read->body)["CreatedAt"]);

  auto deleted = client.Delete("/api/v1/posts/" + id);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_EQ(deleted->body, R"({"message":"Post deleted successfully"})");

  auto gone = client.Get("/api/v1/posts/" + id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 500);
  EXPECT_EQ(gone->body, R"({"error":{}})");
  auto list_after = client.Get("/api/v1/posts/");
  ASSERT_TRUE(list_after);
  EXPECT_FALSE(TitlesById(list_after->body).contains(id));
  auto update_gone = client.Put("/api/v1/posts/" + id, R"({"title":"x"})", "application/json");
  ASSERT_TRUE(update_gone);
  EXPECT_EQ(update_gone->status, 500);
  EXPECT_EQ(update_gone->body, R"({"error":{}})");
  auto delete_again = client.Delete("/api/v1/posts/" + id);
  ASSERT_TRUE(delete_again);
  EXPECT_EQ(delete_again->status, 200);

  auto not_a_number = client.Get("/api/v1/posts/abc");
  ASSERT_TRUE(not_a_number);
  EXPECT_EQ(not_a_number->status, 500);
}

TEST_F(PostsApi, RedirectsLeadBackToTheGatewayAndUnknownPathsAre404) {
  auto client = Client();
  auto get = client.Get("/api/v1/posts?limit=5");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 301);
  EXPECT_EQ(get->get_header_value("Location"), Url() + "/api/v1/posts/?limit=5");

  auto post = client.Post("/api/v1/posts", R"({"title":"never stored"})", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 307);
  EXPECT_EQ(post->get_header_value("Location"), Url() + "/api/v1/posts/");
  EXPECT_EQ(post->body, "");

  auto one = client.Delete("/api/v1/posts/5/");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 307);
  EXPECT_EQ(one->get_header_value("Location"), Url() + "/api/v1/posts/5");

  for (auto [method, path] :
       {std::pair{"PUT", "/api/v1/posts/"}, std::pair{"PATCH", "/api/v1/posts/5"},
        std::pair{"GET", "/api/v2/posts/"}}) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    auto res = client.send(req);
    ASSERT_TRUE(res) << method << " " << path;
    EXPECT_EQ(res->status, 404) << method << " " << path;
    EXPECT_EQ(res->body, "404 page not found");
  }
}

// A MessagePack body (not valid UTF-8) travels base64-encoded because its media type is binary,
// and the function decodes and binds it.
TEST_F(PostsApi, BinaryBodiesReachTheFunctionIntact) {
  auto client = Client();
  std::string title = Unique("msgpack");
  // {"Title": title, "Body": "bin"}; MessagePack keys match the field names exactly.
  std::string body = "\x82\xa5Title";
  body.push_back(static_cast<char>(0xa0 | title.size()));
  body += title;
  body +=
      "\xa4"
      "Body\xa3"
      "bin";
  auto created = client.Post("/api/v1/posts/", body, "application/x-msgpack");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201) << created->body;
  auto post = PostOf(created->body);
  EXPECT_EQ(post["Title"], title);
  EXPECT_EQ(post["Body"], "bin");
}

TEST_F(PostsApi, TwoHundredParallelCreatesAreAllStored) {
  constexpr int kPosts = 200;
  std::string prefix = Unique("parallel");
  std::vector<std::future<std::pair<int, std::string>>> calls;
  for (int i = 0; i < kPosts; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      auto client = Client();
      auto res = client.Post(
          "/api/v1/posts/", R"({"title":")" + prefix + "-" + std::to_string(i) + R"(","body":"p"})",
          "application/json");
      if (!res) return std::pair{0, std::string()};
      return std::pair{res->status, PostOf(res->body)["ID"]};
    }));
  }
  std::set<std::string> ids;
  for (auto& call : calls) {
    auto [status, id] = call.get();
    EXPECT_EQ(status, 201);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kPosts));

  auto list = Client().Get("/api/v1/posts/");
  ASSERT_TRUE(list);
  auto titles = TitlesById(list->body);
  std::set<std::string> stored;
  for (const std::string& id : ids) {
    auto it = titles.find(id);
    if (it != titles.end() && it->second.rfind(prefix + "-", 0) == 0) stored.insert(it->second);
  }
  EXPECT_EQ(stored.size(), static_cast<size_t>(kPosts));
  // Never more than the four processes allowed.
  EXPECT_EQ(gateway_->Out().find("fn-5"), std::string::npos);
}

}  // namespace
}  // namespace local_gateway_test
