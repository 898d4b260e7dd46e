#include "web/recovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/output_capture.h"
#include "support/recording_writer.h"
#include "web/router.h"

namespace web {
namespace {

using testing_support::OutputCapture;
using testing_support::RecordingWriter;

Clock FixedClock() {
  Clock clock;
  clock.now = [] { return base::Instant{1700000000, 0, 3600}; };
  clock.monotonic_nanos = [] { return std::int64_t{0}; };
  return clock;
}

base::HttpRequest PanicRequest() {
  base::HttpRequest r;
  r.method = "POST";
  r.url.scheme = "https";
  r.url.host = "api.example";
  r.url.path = "/boom";
  r.url.raw_query = "a=1";
  r.request_uri = "/boom?a=1";
  r.header = {{"Authorization", {"Bearer secret"}},   {"Cookie", {"s=1", "t=2"}},
              {"Proxy-Authorization", {"Basic x"}},   {"X-B", {"2"}},
              {"Content-Type", {"application/json"}}, {"Host", {"other.example"}},
              {"Transfer-Encoding", {"chunked"}}};
  r.body = "{\"never\":\"shown\"}";
  return r;
}

TEST(Recovery, RequestDumpMasksCredentials) {
  EXPECT_EQ(DumpRequest(PanicRequest()),
            "POST /boom?a=1 HTTP/1.1\r\n"
            "Host: api.example\r\n"
            "Authorization: *\r\n"
            "Content-Type: application/json\r\n"
            "Cookie: *\r\n"
            "Cookie: *\r\n"
            "Proxy-Authorization: *\r\n"
            "X-B: 2\r\n"
            "\r\n");
}

constexpr int kExplodeLine = __LINE__ + 1;
[[gnu::noinline]] void Explode() { throw std::runtime_error("kaboom"); }

// Stacks name files by their path in the project, and the report reads their lines relative to
// the working directory: run from the checkout, as the function does locally.
class InSourceDir {
 public:
  InSourceDir() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(std::getenv("POSTS_SOURCE_DIR"));
  }
  ~InSourceDir() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

class PanicTest : public ::testing::TestWithParam<Mode> {
 protected:
  PanicTest()
      : router_(RouterOptions{
            .mode = GetParam(), .out_fd = out_.fd(), .err_fd = err_.fd(), .clock = FixedClock()}) {
    out_.Take();
  }

  InSourceDir in_source_dir_;
  OutputCapture out_, err_;
  Router router_;
};

TEST_P(PanicTest, PanicBecomes500WithOneReportAndTheServiceGoesOn) {
  ASSERT_TRUE(router_.POST("/boom", "Boom", [](RequestContext& c) {
    c.ResponseHeader()["X-Partial"].push_back("1");
    Explode();
  }));
  ASSERT_TRUE(router_.GET("/ok", "Ok", [](RequestContext& c) { c.Write("fine"); }));
  out_.Take();
  base::HttpRequest request = PanicRequest();
  RecordingWriter w;
  router_.Serve(request, w);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(out_.Take(), "[TRELLIS] 2023/11/14 - 23:13:20 | 500 | " + std::string(11, ' ') +
                             "0s | " + std::string(15, ' ') + " | POST     \"/boom?a=1\"\n");

  const std::string report = err_.Take();
  std::string head =
      "\n\n\x1b[31m2023/11/14 23:13:20 [Recovery] 2023/11/14 - 23:13:20 panic recovered:\n";
  if (GetParam() == Mode::kDebug) head += DumpRequest(request) + "\n";
  head += "kaboom\n";
  ASSERT_TRUE(report.starts_with(head)) << report;
  EXPECT_TRUE(report.ends_with("\x1b[0m\n")) << report;
  EXPECT_EQ(report.find("secret"), std::string::npos);
  // The stack begins where the exception was thrown: file, line and code address, then the
  // function and its source line, read from disk.
  std::string stack = report.substr(head.size());
  std::string first = stack.substr(0, stack.find('\n'));
  EXPECT_TRUE(first.ends_with(")")) << first;
  EXPECT_TRUE(
      first.starts_with("tests/web/recovery_test.cpp:" + std::to_string(kExplodeLine) + " (0x"))
      << first;
  std::string second =
      stack.substr(first.size() + 1, stack.find('\n', first.size() + 1) - first.size() - 1);
  EXPECT_TRUE(second.starts_with("\t")) << second;
  EXPECT_NE(second.find("Explode"), std::string::npos) << second;
  EXPECT_TRUE(second.ends_with(
      ": [[gnu::noinline]] void Explode() { throw std::runtime_error(\"kaboom\"); }"))
      << second;

  RecordingWriter next;
  base::HttpRequest ok;
  ok.method = "GET";
  ok.url.path = "/ok";
  router_.Serve(ok, next);
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "fine");
  EXPECT_EQ(err_.Take(), "");
}

TEST_P(PanicTest, CommittedStatusStays) {
  ASSERT_TRUE(router_.GET("/late", "Late", [](RequestContext& c) {
    c.SetStatus(201);
    c.Write("partial");
    throw 42;  // not a std::exception
  }));
  out_.Take();
  base::HttpRequest request;
  request.method = "GET";
  request.url.path = "/late";
  RecordingWriter w;
  router_.Serve(request, w);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.status_calls, 1);
  EXPECT_EQ(w.body, "partial");
  std::string out = out_.Take();
  std::string warning =
      "[TRELLIS-debug] [WARNING] Headers were already written. Wanted to override status code 201 "
      "with 500\n";
  EXPECT_EQ(out.starts_with(warning), GetParam() == Mode::kDebug) << out;
  EXPECT_NE(out.find("| 201 |"), std::string::npos) << out;
  EXPECT_NE(err_.Take().find("panic recovered:\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, PanicTest, ::testing::Values(Mode::kDebug, Mode::kRelease),
                         [](const auto& info) {
                           return info.param == Mode::kDebug ? "Debug" : "Release";
                         });

}  // namespace
}  // namespace web
