#include "lambda/http_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lambda/scripted_server.h"
#include "support/status_matchers.h"

namespace lambda {
namespace {

using testing_support::HasErrorMessage;
using testing_support::IsOk;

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

constexpr std::string_view kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr std::size_t kLimit = 64 * 1024 * 1024;

std::string Repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// Feeds `start`, then `repeat` again and again, to one parser the way the client does (bytes not
// consumed are passed again with the next ones) until it fails or `most` bytes were fed. Returns
// the outcome and the bytes fed; the bytes left pending are never more than `pending_bound`.
std::pair<std::string, std::size_t> FeedUntilVerdict(std::string_view start,
                                                     std::string_view repeat, std::size_t most,
                                                     std::size_t pending_bound) {
  HttpResponse response;
  std::string body;
  HttpResponseParser parser(response, body);
  std::string pending(start);
  std::size_t fed = start.size();
  while (fed <= most) {
    auto used = parser.Parse(pending, false);
    if (!used) return {used.error().message(), fed};
    pending.erase(0, *used);
    if (pending.size() > pending_bound) return {"pending " + std::to_string(pending.size()), fed};
    if (parser.complete()) return {"complete", fed};
    pending += repeat;
    fed += repeat.size();
  }
  return {"no verdict", fed};
}

TEST(HttpResponseParser, EveryByteOfAChunkedBodyCountsAgainstTheLimit) {
  struct Case {
    std::string_view name;
    std::string start, repeat;
  };
  const Case cases[] = {
      {"trailers", std::string(kChunkedHead) + "1\r\nx\r\n0\r\n",
       "X-Trailer: " + std::string(60000, 't') + "\r\n"},
      {"chunk extensions", std::string(kChunkedHead),
       Repeat("1;ext=" + std::string(1000, 'e') + "\r\nx\r\n", 10)},
      {"one-byte chunks' framing", std::string(kChunkedHead), Repeat("1\r\nx\r\n", 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [verdict, fed] = FeedUntilVerdict(c.start, c.repeat, kLimit + (1 << 20), 64 * 1024 + 2);
    EXPECT_EQ(verdict, "malformed HTTP response: body too large");
    EXPECT_GT(fed, kLimit - c.repeat.size() - c.start.size());
    EXPECT_LE(fed, kLimit + c.start.size() + 2 * c.repeat.size());
  }
}

TEST(HttpResponseParser, DecodesAsBytesArriveAndKeepsOnlyAnIncompleteLine) {
  // 200,000 one-byte chunks in reads of 5 bytes: each byte is parsed once and the client's buffer
  // never holds more than a line's worth.
  std::string stream(kChunkedHead);
  std::string want;
  for (int i = 0; i < 200000; ++i) {
    char c = static_cast<char>('a' + i % 26);
    stream += "1\r\n";
    stream += c;
    stream += "\r\n";
    want += c;
  }
  stream += "0\r\nX-T: 1\r\n\r\n";
  HttpResponse response;
  std::string body;
  HttpResponseParser parser(response, body);
  std::string pending;
  std::size_t most_pending = 0;
  for (std::size_t at = 0; at < stream.size() && !parser.complete(); at += 5) {
    pending += stream.substr(at, 5);
    auto used = parser.Parse(pending, false);
    ASSERT_THAT(used, IsOk());
    pending.erase(0, *used);
    most_pending = std::max(most_pending, pending.size());
  }
  EXPECT_TRUE(parser.complete());
  EXPECT_EQ(body, want);
  EXPECT_LE(most_pending, kChunkedHead.size() + 5);
}

TEST(HttpClient, HostileChunkedAnswers) {
  const std::string three_mb(3 * 1024 * 1024, 'z');
  lambda_test::ScriptedServer server(
      [&](const std::string& request, const std::function<void(std::string_view)>& send) {
        send(kChunkedHead);
        if (request.starts_with("GET /tiny-chunks ")) {
          std::string chunks;
          for (char c : three_mb) {
            chunks += "1\r\n";
            chunks += c;
            chunks += "\r\n";
          }
          send(chunks + "0\r\n\r\n");
          return true;
        }
        // 200 MB of trailers after a one-byte body: refused once past the limit.
        send("1\r\nx\r\n0\r\n");
        const std::string line = "X-Trailer: " + std::string(65000, 't') + "\r\n";
        for (std::size_t sent = 0; sent < 200u * 1000 * 1000; sent += line.size()) send(line);
        return false;
      });
  HttpClient client(server.address());
  HttpResponse response;
  std::string body;
  auto got = client.Get("/tiny-chunks", "test", response, body);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(body.size(), three_mb.size());
  EXPECT_EQ(body, three_mb);

  got = client.Get("/trailers", "test", response, body);
  ASSERT_THAT(got, HasErrorMessage("Get \"http://" + server.address() +
                                   "/trailers\": malformed HTTP response: body too large"));
}

}  // namespace
}  // namespace lambda
