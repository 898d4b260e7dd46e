// Test fixture: a router with this service's route table, each handler answering with its name and
// the id parameter, its outputs captured and its clock fixed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/output_capture.h"
#include "support/recording_writer.h"
#include "web/router.h"

namespace web::route_testing {

inline constexpr char kDomain[] = "abc123.execute-api.eu-west-1.amazonaws.com";

// A request as the Lambda adapter builds it: upper-case method, https URL on the API's domain,
// decoded path, raw query, canonical header names, the source IP without a port.
inline base::HttpRequest MakeRequest(std::string method, std::string path, std::string query = "",
                                     base::HeaderMap header = {}) {
  base::HttpRequest r;
  r.method = std::move(method);
  r.url.scheme = "https";
  r.url.host = kDomain;
  r.url.path = std::move(path);
  r.url.raw_query = std::move(query);
  r.host = r.url.host;
  r.request_uri = r.url.EscapedPath() + (r.url.raw_query.empty() ? "" : "?" + r.url.raw_query);
  r.header = std::move(header);
  r.remote_addr = "203.0.113.9";
  return r;
}

// 2023/11/14 22:13:20 UTC; latency always 0.
inline Clock FixedClock() {
  Clock clock;
  clock.now = [] { return base::Instant{1700000000, 0, 0}; };
  clock.monotonic_nanos = [] { return std::int64_t{0}; };
  return clock;
}

class ServiceRoutes : public ::testing::Test {
 protected:
  explicit ServiceRoutes(Mode mode = Mode::kRelease)
      : router_(RouterOptions{.mode = mode,
                              .out_fd = out_.fd(),
                              .err_fd = err_.fd(),
                              .clock = FixedClock(),
                              .is_terminal = [](int) { return false; }}) {
    auto answer = [](std::string name) {
      return [name](RequestContext& c) {
        std::string body = name;
        if (!c.Param("id").empty()) body += " id=" + std::string(c.Param("id"));
        c.Write(body);
      };
    };
    EXPECT_TRUE(router_.GET("/ping", "Ping", answer("Ping")));
    RouteGroup api = router_.Group("/api/v1");
    RouteGroup posts = api.Group("/posts");
    EXPECT_TRUE(posts.POST("/", "CreatePost", answer("CreatePost")));
    EXPECT_TRUE(posts.GET("/", "GetPosts", answer("GetPosts")));
    EXPECT_TRUE(posts.GET("/:id", "GetSinglePost", answer("GetSinglePost")));
    EXPECT_TRUE(posts.PUT("/:id", "UpdatePost", answer("UpdatePost")));
    EXPECT_TRUE(posts.DELETE("/:id", "DeletePost", answer("DeletePost")));
  }

  testing_support::RecordingWriter Serve(base::HttpRequest request) {
    testing_support::RecordingWriter w;
    router_.Serve(request, w);
    return w;
  }

  testing_support::OutputCapture out_;
  testing_support::OutputCapture err_;
  Router router_;
};

}  // namespace web::route_testing
