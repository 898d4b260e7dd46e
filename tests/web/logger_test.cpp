#include "web/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/output_capture.h"
#include "support/recording_writer.h"

namespace web {
namespace {

using testing_support::OutputCapture;
using testing_support::RecordingWriter;

TEST(RequestLog, DurationText) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1µs"},
      {12'500, "12.5µs"},
      {250'000, "250µs"},
      {1'500'000, "1.5ms"},
      {1'234'567, "1.234567ms"},
      {2'000'000'000, "2s"},
      {65'250'000'000, "1m5.25s"},
      {3'603'000'000'000, "1h0m3s"},
      {1'000'000'001, "1.000000001s"},
      {-1'500'000, "-1.5ms"},
  };
  for (const auto& [nanos, want] : cases) {
    std::string out;
    AppendDuration(out, nanos);
    EXPECT_EQ(out, want) << nanos;
  }
}

TEST(RequestLog, QuotedPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/ping", R"("/ping")"},
      {"/a\"b\\c", R"("/a\"b\\c")"},
      {"/x\n\r\t\a\b\f\v", R"("/x\n\r\t\a\b\f\v")"},
      {std::string("/\x01\x7f", 3), R"("/\x01\x7f")"},
      {"/\xff\xc3", R"("/\xff\xc3")"},
      {"/ü € 𝄞", "\"/ü € 𝄞\""},
      {"/\u00a0\u2028\u0085", R"("/\u00a0\u2028\u0085")"},
      {"/\U000e0001", R"("/\U000e0001")"},  // a format character outside the BMP
      {std::string("/\0", 2), R"("/\x00")"},
  };
  for (const auto& [path, want] : cases) {
    std::string out;
    AppendQuoted(out, path);
    EXPECT_EQ(out, want);
  }
}

TEST(RequestLog, ClientAddress) {
  struct Case {
    std::string remote;
    base::HeaderMap header;
    std::string want;
  };
  const Case cases[] = {
      {"203.0.113.9", {{"X-Forwarded-For", {"198.51.100.1"}}}, ""},  // no port: always blank
      {"203.0.113.9:443", {}, "203.0.113.9"},
      {" [::ffff:10.0.0.1]:80 ", {}, "10.0.0.1"},
      {"[2001:DB8::1]:80", {}, "2001:db8::1"},
      {"host.example:80", {}, ""},
      {"10.0.0.1:80", {{"X-Forwarded-For", {"198.51.100.1, 192.0.2.7"}}}, "198.51.100.1"},
      {"10.0.0.1:80",
       {{"X-Forwarded-For", {"198.51.100.1, junk"}}, {"X-Real-Ip", {"192.0.2.8"}}},
       "192.0.2.8"},
      {"10.0.0.1:80", {{"X-Forwarded-For", {",192.0.2.7"}}}, "10.0.0.1"},
      {"10.0.0.1:80", {{"X-Real-Ip", {" 2001:db8::2 "}}}, "2001:db8::2"},
  };
  for (const Case& c : cases) {
    base::HttpRequest r;
    r.remote_addr = c.remote;
    r.header = c.header;
    EXPECT_EQ(ClientIp(r), c.want) << c.remote;
  }
}

TEST(RequestLog, Colour) {
  EXPECT_TRUE(ShouldColor(true, nullptr));
  EXPECT_TRUE(ShouldColor(true, "xterm"));
  EXPECT_FALSE(ShouldColor(true, "dumb"));
  EXPECT_FALSE(ShouldColor(false, "xterm"));
}

std::string Spaces(std::size_t n) { return std::string(n, ' '); }

base::Instant Stamp() { return base::Instant{1700000000, 0, 3600}; }  // 23:13:20 at +01:00

TEST(RequestLog, LineLayout) {
  std::vector<ErrorEntry> errors;
  errors.push_back({base::Error("body: bad"), kErrorTypeBind});
  errors.push_back(
      {base::Error("Time.MarshalJSON: year outside of range [0,9999]"), kErrorTypePrivate});
  errors.push_back({base::Error("second"), kErrorTypePrivate | kErrorTypeBind});

  std::string plain;
  AppendLogLine(plain, {.end = Stamp(),
                        .status = 200,
                        .latency_nanos = 12'500,
                        .method = "GET",
                        .path = "/api/v1/posts/?limit=5"});
  // Widths: status 3, latency 13 (characters: "µ" is one), client 15, method 7.
  EXPECT_EQ(plain, "[TRELLIS] 2023/11/14 - 23:13:20 | 200 | " + Spaces(7) + "12.5µs | " +
                       Spaces(15) + " | GET" + Spaces(4) + "  \"/api/v1/posts/?limit=5\"\n");

  std::string long_one;
  AppendLogLine(long_one, {.end = Stamp(),
                           .status = 500,
                           .latency_nanos = 61'700'000'000,
                           .client_ip = "2001:db8::1234:5678",
                           .method = "OPTIONS",
                           .path = "/a\"b\nc",
                           .errors = &errors});
  EXPECT_EQ(long_one, "[TRELLIS] 2023/11/14 - 23:13:20 | 500 | " + Spaces(9) +
                          "1m1s | 2001:db8::1234:5678 | OPTIONS  \"/a\\\"b\\nc\"\n"
                          "Error #01: Time.MarshalJSON: year outside of range [0,9999]\n"
                          "Error #02: second\n");

  std::string colored;
  AppendLogLine(colored, {.end = Stamp(),
                          .status = 404,
                          .latency_nanos = 1'500'000,
                          .method = "PATCH",
                          .path = "/x",
                          .color = true});
  EXPECT_EQ(colored, "[TRELLIS] 2023/11/14 - 23:13:20 |\x1b[90;43m 404 \x1b[0m| " + Spaces(8) +
                         "1.5ms | " + Spaces(15) + " |\x1b[97;42m PATCH   \x1b[0m \"/x\"\n");
}

TEST(RequestLog, MiddlewareMeasuresTheChainAndWritesOnce) {
  OutputCapture out;
  std::int64_t mono = 1'000;
  Clock clock;
  clock.now = Stamp;
  clock.monotonic_nanos = [&] { return mono; };
  RequestLogger logger(out.fd(), /*color=*/false, clock);

  base::HttpRequest request;
  request.method = "POST";
  request.url.path = "/api/v1/posts/";
  request.url.raw_query = "x=\"1\"";
  RecordingWriter writer;
  RequestContext c(1);
  c.Reset(request, writer);
  HandlerChain chain = {std::ref(logger), [&](RequestContext& ctx) {
                          mono += 250'000;
                          ctx.request().url.path = "/changed";  // the log keeps the original
                          ctx.RecordError(base::Error("hidden")).SetType(kErrorTypeBind);
                          ctx.AbortWithStatus(400);
                        }};
  c.SetChain(&chain);
  c.Next();
  EXPECT_EQ(out.Contents(), "[TRELLIS] 2023/11/14 - 23:13:20 | 400 | " + Spaces(8) + "250µs | " +
                                Spaces(15) + " | POST" + Spaces(3) +
                                "  \"/api/v1/posts/?x=\\\"1\\\"\"\n");
}

}  // namespace
}  // namespace web
