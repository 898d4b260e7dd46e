// The gateway's HTTP/1.1 server on a real loopback socket: framing (chunked with trailers,
// Content-Length), 100-continue, keep-alive rules, HEAD, and what it refuses.
#include "local_gateway/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "raw_http.h"

namespace local_gateway {
namespace {

using local_gateway_test::RawConnection;

// Answers with what it received: method, target, body and the trailers.
class EchoServer {
 public:
  explicit EchoServer(HttpServerLimits limits = {})
      : server_(
            limits,
            [this](const ServerRequest& req, ServerResponse& res) {
              ++handled;
              res.headers.push_back({"Content-Type", "text/plain"});
              res.body = req.method + " " + req.target + " [" + req.body + "]";
              for (const HttpField& t : req.trailers) res.body += " " + t.name + "=" + t.value;
            },
            [](const ServerRequest&, int status, std::string_view reason) {
              ServerResponse res;
              res.status = status;
              res.body = "refused: " + std::string(reason);
              return res;
            }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0).has_value());
    server_.Start();
  }
  int port() const { return server_.port(); }
  HttpServer& server() { return server_; }
  std::atomic<int> handled{0};

 private:
  HttpServer server_;
};

std::string Body(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

TEST(HttpServer, ReadsChunkedBodiesWithTrailers) {
  EchoServer echo;
  RawConnection c(echo.port());
  c.Send(
      "POST /runtime/response HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Trailer: Lambda-Runtime-Function-Error-Type\r\n\r\n"
      "5;ext=1\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n0\r\n"
      "Lambda-Runtime-Function-Error-Type: Boom\r\n\r\n");
  std::string res = c.ReadResponse();
  EXPECT_TRUE(res.starts_with("HTTP/1.1 200 OK\r\n")) << res;
  EXPECT_EQ(Body(res),
            "POST /runtime/response [hello 0123456789] Lambda-Runtime-Function-Error-Type=Boom");
}

TEST(HttpServer, KeepAliveFollowsTheProtocolVersion) {
  EchoServer echo;
  RawConnection c(echo.port());
  c.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = c.ReadResponse();
  std::string second = c.ReadResponse();
  EXPECT_EQ(Body(first), "GET /one []");
  EXPECT_EQ(Body(second), "GET /two []");
  EXPECT_EQ(first.find("Connection: close"), std::string::npos);
  c.Send("GET /three HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::string third = c.ReadResponse();
  EXPECT_NE(third.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.Closed());

  RawConnection old(echo.port());
  old.Send("GET /old HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Body(old.ReadResponse()), "GET /old []");
  EXPECT_TRUE(old.Closed());
}

TEST(HttpServer, AnswersExpectContinueBeforeTheBodyIsSent) {
  EchoServer echo;
  RawConnection c(echo.port());
  c.Send("PUT /p HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("data");
  EXPECT_EQ(Body(c.ReadResponse()), "PUT /p [data]");
}

TEST(HttpServer, HeadResponsesHaveNoBody) {
  EchoServer echo;
  RawConnection c(echo.port());
  c.Send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\nGET /g HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.ReadAll(500);
  // The HEAD answer announces its length but sends nothing, so the GET answer follows at once.
  EXPECT_NE(head.find("Content-Length: 10\r\n\r\nHTTP/1.1 200 OK"), std::string::npos) << head;
  EXPECT_NE(head.find("GET /g []"), std::string::npos);
}

TEST(HttpServer, RefusesWhatItCannotServe) {
  HttpServerLimits limits;
  limits.max_body = 8;
  limits.max_header_bytes = 256;
  EchoServer echo(limits);
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789", "413"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n", "413"},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
      {"GET / HTTP/2.0\r\n\r\n", "505"},
      {"GET /a b HTTP/1.1\r\n\r\n", "400"},
      {"G(T / HTTP/1.1\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", "431"},
      {"GET / HTTP/1.1\r\nExpect: magic\r\n\r\n", "417"},
      // Control bytes in a value: a bare CR would split it into two fields further on, a NUL would
      // end it early; in a trailer as well.
      {"GET / HTTP/1.1\r\nHost: x\rX-A: b\r\n\r\n", "400"},
      {std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29), "400"},
      {"GET / HTTP/1.1\r\nX: a\x01\x7f\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: x\ry\r\n\r\n", "400"},
  };
  for (const Case& c : cases) {
    RawConnection conn(echo.port());
    conn.Send(c.request);
    std::string res = conn.ReadResponse();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 " + c.status + " ")) << c.request << "\n-> " << res;
    EXPECT_NE(res.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(conn.Closed()) << c.request;
  }
  EXPECT_EQ(echo.handled.load(), 0);

  // Tabs and bytes from 0x80 up are field content and pass unchanged.
  RawConnection ok(echo.port());
  ok.Send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: a\tb\xc3\xa9\r\n\r\n");
  EXPECT_EQ(Body(ok.ReadResponse()), "POST / [] T=a\tb\xc3\xa9");
}

TEST(HttpServer, StopEndsIdleKeptAliveConnections) {
  EchoServer echo;
  RawConnection c(echo.port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Body(c.ReadResponse()), "GET / []");
  echo.server().Stop();
  EXPECT_TRUE(c.Closed());
  RawConnection refused(echo.port());
  EXPECT_FALSE(refused.ok() && !refused.Closed(500));
}

}  // namespace
}  // namespace local_gateway
