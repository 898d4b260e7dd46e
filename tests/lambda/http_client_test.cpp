#include "lambda/http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace lambda {
namespace {

// One parse of `buffer`, written out: "waiting", "error: <message>" or
// "complete <consumed> <status> close=<0|1> <body>".
std::string Outcome(std::string_view buffer, bool eof) {
  HttpResponse response;
  std::string body = "stale";
  auto progress = ParseHttpResponse(buffer, eof, response, body);
  if (!progress) return "error: " + progress.error().message();
  if (!progress->complete) return "waiting";
  return "complete " + std::to_string(progress->consumed) + " " + std::to_string(response.status) +
         " close=" + std::to_string(response.close) + " " + body;
}

TEST(HttpResponseParser, Framing) {
  struct Case {
    std::string_view name;
    std::string stream;
    std::string whole;  // the outcome with all bytes present, more possibly to come
    std::string at_eof;
  };
  const std::vector<Case> cases = {
      {"content length, extra bytes left", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP",
       "complete 43 200 close=0 hello", "complete 43 200 close=0 hello"},
      {"chunked with extension and trailer",
       "HTTP/1.1 202 Accepted\r\ntransfer-encoding: Chunked\r\n\r\n3;x=1\r\nabc\r\n"
       "2\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
       "complete 85 202 close=0 abcde", "complete 85 202 close=0 abcde"},
      {"end of connection", "HTTP/1.0 500 Oops\r\n\r\nto the end", "waiting",
       "complete 31 500 close=1 to the end"},
      {"no body for 204", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\nrest",
       "complete 46 204 close=1 ", "complete 46 204 close=1 "},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", "waiting",
       "error: malformed HTTP response: unexpected EOF in body"},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", "error: malformed HTTP response: bad status code",
       "error: malformed HTTP response: bad status code"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "error: malformed HTTP response: invalid chunk size",
       "error: malformed HTTP response: invalid chunk size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(c.stream, false), c.whole);
    EXPECT_EQ(Outcome(c.stream, true), c.at_eof);
  }
}

// The client parses again after every read; where the reads split the stream must not matter: a
// prefix either waits or already gives the whole stream's outcome.
void ExpectSameAtEveryCut(std::string_view stream, const std::vector<std::size_t>& cuts) {
  const std::string whole = Outcome(stream, false);
  for (std::size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::string prefix = Outcome(stream.substr(0, cut), false);
    if (prefix != "waiting") {
      EXPECT_EQ(prefix, whole);
    }
  }
}

std::vector<std::size_t> Around(std::size_t at) { return {at - 2, at - 1, at, at + 1, at + 2}; }

TEST(HttpResponseParser, LimitsDoNotDependOnHowBytesArrive) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunk size line of exactly 1024 bytes is accepted, also when its "\r" comes in one read
  // and its "\n" in the next.
  std::string at_limit = chunked + std::string(1023, '0') + "3\r\nabc\r\n0\r\n\r\n";
  EXPECT_EQ(Outcome(at_limit, false),
            "complete " + std::to_string(at_limit.size()) + " 200 close=0 abc");
  ExpectSameAtEveryCut(at_limit, Around(chunked.size() + 1025));
  // One byte longer is refused, also when the line end comes in the same read.
  std::string over_limit = chunked + std::string(1024, '0') + "3\r\nabc\r\n0\r\n\r\n";
  EXPECT_EQ(Outcome(over_limit, false), "error: malformed HTTP response: chunk size line too long");
  ExpectSameAtEveryCut(over_limit, Around(chunked.size() + 1025));

  // A head whose terminator starts at the 64 KiB limit is accepted, whatever part of the
  // terminator the first read holds.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
  head.resize(64 * 1024, 'p');
  std::string big_head = head + "\r\n\r\nok";
  EXPECT_EQ(Outcome(big_head, false),
            "complete " + std::to_string(big_head.size()) + " 200 close=0 ok");
  ExpectSameAtEveryCut(big_head, Around(head.size() + 2));
  EXPECT_EQ(Outcome("x" + big_head, false), "error: malformed HTTP response: header too large");
}

}  // namespace
}  // namespace lambda
