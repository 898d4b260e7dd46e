#include "web/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "models/post.h"
#include "support/output_capture.h"
#include "support/recording_writer.h"
#include "support/status_matchers.h"
#include "web/render.h"
#include "web/service_routes.h"

namespace web {
namespace {

using testing_support::HasErrorMessage;

using route_testing::FixedClock;
using route_testing::MakeRequest;
using route_testing::ServiceRoutes;
using testing_support::OutputCapture;
using testing_support::RecordingWriter;

TEST_F(ServiceRoutes, RedirectDocuments) {
  const std::string kUrl = "https://abc123.execute-api.eu-west-1.amazonaws.com";
  RecordingWriter get = Serve(MakeRequest("GET", "/api/v1/posts", "limit=5&x=<a>"));
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.header["Location"],
            std::vector<std::string>{kUrl + "/api/v1/posts/?limit=5&x=<a>"});
  EXPECT_EQ(get.header["Content-Type"], std::vector<std::string>{"text/html; charset=utf-8"});
  EXPECT_EQ(get.body, "<a href=\"" + kUrl +
                          "/api/v1/posts/?limit=5&amp;x=&lt;a&gt;\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(get.header.size(), 2u);

  RecordingWriter post = Serve(MakeRequest("POST", "/api/v1/posts"));
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.header["Location"], std::vector<std::string>{kUrl + "/api/v1/posts/"});
  EXPECT_EQ(post.header.count("Content-Type"), 0u);
  EXPECT_EQ(post.body, "");

  // The new path is escaped; bytes of 0x80 and above in the Location are in lower-case hex.
  RecordingWriter odd = Serve(MakeRequest("GET", "/api/v1/posts/a\"b é/"));
  EXPECT_EQ(odd.status, 301);
  EXPECT_EQ(odd.header["Location"],
            std::vector<std::string>{kUrl + "/api/v1/posts/a%22b%20%C3%A9"});
  base::HttpRequest raw_host = MakeRequest("DELETE", "/ping/");
  raw_host.method = "GET";
  raw_host.url.host = "h\xc3\xa9.example";
  raw_host.url.raw_query = "q=\xff";
  RecordingWriter host = Serve(raw_host);
  EXPECT_EQ(host.header["Location"],
            std::vector<std::string>{"https://h%c3%a9.example/ping?q=%ff"});
  EXPECT_EQ(host.body,
            "<a href=\"https://h\xc3\xa9.example/ping?q=\xff\">Moved Permanently</a>.\n\n");

  // Without scheme and host (server address overridden with an empty value) the target is a path.
  base::HttpRequest bare = MakeRequest("GET", "/api/v1/posts");
  bare.url.scheme.clear();
  bare.url.host.clear();
  EXPECT_EQ(Serve(bare).header["Location"], std::vector<std::string>{"/api/v1/posts/"});

  // Redirects run no middleware: nothing is logged.
  EXPECT_EQ(out_.Take(), "");
}

TEST_F(ServiceRoutes, ForwardedPrefix) {
  const std::string kUrl = "https://abc123.execute-api.eu-west-1.amazonaws.com";
  const std::pair<std::string, std::string> cases[] = {
      {"/stage", "/stage/api/v1/posts/"},
      {"/stage/", "/stage/api/v1/posts/"},
      {"", "/api/v1/posts/"},
      {".", "/api/v1/posts/"},
      {"/a//b/./c/../d", "/a/b/d/api/v1/posts/"},
      {"/st<a>ge.v1_x", "/stagev1x/api/v1/posts/"},
      {"/x/..", "/api/v1/posts/"},
      {"//evil.example", "/evilexample/api/v1/posts/"},
      // A relative prefix is rooted, so it can never extend the host name.
      {"stage", "/stage/api/v1/posts/"},
  };
  for (const auto& [prefix, want] : cases) {
    SCOPED_TRACE(prefix);
    RecordingWriter w =
        Serve(MakeRequest("GET", "/api/v1/posts", "", {{"X-Forwarded-Prefix", {prefix}}}));
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.header["Location"], std::vector<std::string>{kUrl + want});
  }
}

TEST_F(ServiceRoutes, NotFoundRunsTheRootMiddleware) {
  RecordingWriter w = Serve(MakeRequest("PATCH", "/api/v1/posts/5", "a=1"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(out_.Take(),
            "[TRELLIS] 2023/11/14 - 22:13:20 | 404 |            0s |                 | PATCH    "
            "\"/api/v1/posts/5?a=1\"\n");
}

TEST_F(ServiceRoutes, ChainThatWritesNothingCommitsThePendingStatus) {
  ASSERT_TRUE(router_.GET("/quiet", "Quiet", [](RequestContext& c) { c.SetStatus(204); }));
  RecordingWriter w = Serve(MakeRequest("GET", "/quiet"));
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.status_calls, 1);
  EXPECT_EQ(w.body, "");
}

TEST_F(ServiceRoutes, RenderFailureAnswers500AndLogsTheError) {
  ASSERT_TRUE(router_.GET("/bad", "Bad", [](RequestContext& c) {
    models::Post post;
    post.CreatedAt.offset = 24 * 3600;  // no RFC 3339 form
    RenderJson(c, 201, "post", post);
  }));
  RecordingWriter w = Serve(MakeRequest("GET", "/bad"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.status_calls, 1);
  EXPECT_EQ(w.body, R"({"error":{}})");
  EXPECT_EQ(w.header["Content-Type"], std::vector<std::string>{"application/json; charset=utf-8"});
  EXPECT_EQ(out_.Take(),
            "[TRELLIS] 2023/11/14 - 22:13:20 | 500 | " + std::string(11, ' ') + "0s | " +
                std::string(15, ' ') +
                " | GET      \"/bad\"\n"
                "Error #01: Time.MarshalJSON: timezone hour outside of range [0,23]\n");
}

TEST(RouterColour, OnlyOnATerminalWhoseTermIsNotDumb) {
  for (const char* term : {"xterm-256color", "dumb"}) {
    setenv("TERM", term, 1);
    OutputCapture out;
    Router router(RouterOptions{
        .mode = Mode::kRelease, .out_fd = out.fd(), .clock = FixedClock(), .is_terminal = [](int) {
          return true;
        }});
    base::HttpRequest request = MakeRequest("GET", "/missing");
    RecordingWriter w;
    router.Serve(request, w);
    const bool colored = out.Contents().find("|\x1b[90;43m 404 \x1b[0m|") != std::string::npos;
    EXPECT_EQ(colored, std::string_view(term) != "dumb") << out.Contents();
  }
  unsetenv("TERM");
}

TEST(RouterNotFound, MiddlewareThatChangesTheStatusGetsAnEmptyBody) {
  OutputCapture out;
  Router router(RouterOptions{.mode = Mode::kTest, .out_fd = out.fd(), .clock = FixedClock()});
  router.Use([](RequestContext& c) {
    if (c.request().header.count("X-Teapot")) c.SetStatus(418);
    if (c.request().header.count("X-Commit")) c.AbortWithStatus(403);
  });
  base::HttpRequest teapot = MakeRequest("GET", "/nowhere", "", {{"X-Teapot", {"1"}}});
  RecordingWriter w;
  router.Serve(teapot, w);
  EXPECT_EQ(w.status, 418);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.header.count("Content-Type"), 0u);

  base::HttpRequest commit = MakeRequest("GET", "/nowhere", "", {{"X-Commit", {"1"}}});
  RecordingWriter c;
  router.Serve(commit, c);
  EXPECT_EQ(c.status, 403);
  EXPECT_EQ(c.status_calls, 1);
  EXPECT_EQ(c.body, "");
}

TEST(RouterRegistration, Failures) {
  OutputCapture out;
  Router router(RouterOptions{.mode = Mode::kRelease, .out_fd = out.fd()});
  auto noop = [](RequestContext&) {};
  struct Case {
    base::Status status;
    std::string message;
  };
  RouteGroup relative(router.Group("api"));
  Case cases[] = {
      {router.Handle("GET", "", "Root", noop), ""},
      {router.Handle("", "/x", "X", noop), "HTTP method can not be empty"},
      {router.Handle("GET", "/x", "X", nullptr), "there must be at least one handler"},
      {router.GET("/dup", "A", noop), ""},
      {router.GET("/dup", "B", noop), "handlers are already registered for path '/dup'"},
      {router.GET("/p/:id", "A", noop), ""},
      {router.GET("/p/:name/x", "B", noop),
       "':name' in new path '/p/:name/x' conflicts with existing parameter ':id'"},
      {router.GET("/a:b", "C", noop), "parameters must fill a whole segment in path '/a:b'"},
      {router.GET("/files/*all", "C", noop),
       "parameters must fill a whole segment in path '/files/*all'"},
      {router.GET("/p/:", "C", noop), "invalid parameter ':' in path '/p/:'"},
  };
  for (const Case& c : cases) {
    if (c.message.empty()) {
      EXPECT_TRUE(c.status.has_value()) << c.status.error().message();
    } else {
      ASSERT_FALSE(c.status.has_value()) << c.message;
      EXPECT_EQ(c.status.error().message(), c.message);
    }
  }
  EXPECT_EQ(relative.base_path(), "/api");

  // A chain is the group's middleware and the handler: 62 entries are allowed, 63 are not.
  for (int i = 0; i < 59; ++i) router.Use(noop);
  EXPECT_TRUE(router.GET("/long", "Long", noop));
  router.Use(noop);
  auto too_many = router.GET("/longer", "Longer", noop);
  ASSERT_THAT(too_many, HasErrorMessage("too many handlers"));
}

TEST(RouterRegistration, EmptyChainAndUnrootedPath) {
  // Only reachable through RouteTree directly or a group without middleware; checked on the tree.
  RouteTree tree;
  auto status = tree.Add("x", {});
  ASSERT_THAT(status, HasErrorMessage("path must begin with '/'"));
}

TEST(RouterDebugOutput, StartupWarningsAndRouteLines) {
  for (Mode mode : {Mode::kDebug, Mode::kRelease, Mode::kTest}) {
    OutputCapture out;
    Router router(RouterOptions{.mode = mode, .out_fd = out.fd()});
    auto noop = [](RequestContext&) {};
    EXPECT_TRUE(router.GET("/ping", "Ping", noop));
    RouteGroup posts = router.Group("/api/v1").Group("/posts");
    EXPECT_TRUE(posts.POST("/", "CreatePost", noop));
    EXPECT_TRUE(posts.DELETE("/:id", "DeletePost", noop));
    if (mode != Mode::kDebug) {
      EXPECT_EQ(out.Contents(), "");
      continue;
    }
    EXPECT_EQ(out.Contents(),
              "[TRELLIS-debug] [WARNING] Creating an Engine instance with the Logger and Recovery "
              "middleware already attached.\n\n"
              "[TRELLIS-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
              "production.\n"
              " - using env:\texport TRELLIS_MODE=release\n"
              " - using code:\tweb::SetMode(web::Mode::kRelease)\n\n"
              "[TRELLIS-debug] GET    /ping                     --> Ping (3 handlers)\n"
              "[TRELLIS-debug] POST   /api/v1/posts/            --> CreatePost (3 handlers)\n"
              "[TRELLIS-debug] DELETE /api/v1/posts/:id         --> DeletePost (3 handlers)\n");
  }
}

class DebugServiceRoutes : public ServiceRoutes {
 protected:
  DebugServiceRoutes() : ServiceRoutes(Mode::kDebug) { out_.Take(); }
};

TEST_F(DebugServiceRoutes, RedirectLine) {
  Serve(MakeRequest("DELETE", "/api/v1/posts/5/", "q=1"));
  EXPECT_EQ(out_.Take(),
            "[TRELLIS-debug] redirecting request 307: /api/v1/posts/5 --> "
            "https://abc123.execute-api.eu-west-1.amazonaws.com/api/v1/posts/5?q=1\n");
}

TEST(RouterConcurrency, ServesFromSeveralThreads) {
  OutputCapture out;
  Router router(RouterOptions{.mode = Mode::kRelease, .out_fd = out.fd()});
  ASSERT_TRUE(router.GET("/p/:id", "P", [](RequestContext& c) { c.Write(c.Param("id")); }));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string id = std::to_string(t * 1000 + i);
        base::HttpRequest r = MakeRequest("GET", "/p/" + id);
        RecordingWriter w;
        router.Serve(r, w);
        if (w.body != id) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace web
