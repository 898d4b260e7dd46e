// The gateway's HTTP/1.1 server on a real loopback socket: framing (chunked with trailers,
// Content-Length), 100-continue, keep-alive rules, HEAD, and what it refuses.
#include "local_gateway/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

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

TEST(HttpServer, SlowClientsNeitherHoldTheirConnectionsNorKeepOthersOut) {
  HttpServerLimits limits;
  limits.max_connections = 8;
  limits.request_timeout_ms = 1000;
  EchoServer echo(limits);

  // Every slot taken by a client that sends part of a head, then a line now and then, each well
  // within the wait allowed for one piece.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < limits.max_connections; ++i) {
    slow.push_back(std::make_unique<RawConnection>(echo.port()));
    slow.back()->Send("GET /slow HTTP/1.1\r\nX-1: a\r\n");
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    for (int line = 2; trickling; ++line) {
      for (auto& c : slow) c->Send("X-" + std::to_string(line) + ": a\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // A new client is served at once: the slowest of them makes room.
  RawConnection fresh(echo.port());
  fresh.Send("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Body(fresh.ReadResponse(2000)), "GET /fresh []");

  // And none of them is let go on for longer than a request may take.
  for (auto& c : slow) EXPECT_TRUE(c->Closed(3000));
  trickling = false;
  trickle.join();
  EXPECT_EQ(echo.handled.load(), 1);
}

TEST(HttpServer, AClientThatDoesNotReadItsResponseIsLetGo) {
  HttpServerLimits limits;
  limits.max_body = 16 << 20;
  limits.response_timeout_ms = 500;
  EchoServer echo(limits);
  // The echoed body is far more than the sockets between them hold.
  const std::string body(16 << 20, 'b');
  RawConnection deaf(echo.port());
  deaf.Send("POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  deaf.Send(body);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Given up on: what the sockets held arrives, then the end, never the whole answer.
  std::string got = deaf.ReadAll(2000);
  EXPECT_TRUE(deaf.Closed(100));
  EXPECT_LT(got.size(), body.size());
  EXPECT_EQ(echo.handled.load(), 1);
}

TEST(HttpServer, WhenFullTheLongestIdleConnectionMakesRoomFirst) {
  HttpServerLimits limits;
  limits.max_connections = 3;
  EchoServer echo(limits);
  RawConnection idle(echo.port());
  idle.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Body(idle.ReadResponse()), "GET /a []");
  RawConnection slow1(echo.port()), slow2(echo.port());
  slow1.Send("GET /s HTTP/1.1\r\n");
  slow2.Send("GET /s HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both requests have begun

  RawConnection fresh(echo.port());
  fresh.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Body(fresh.ReadResponse(2000)), "GET /b []");
  EXPECT_TRUE(idle.Closed(1000));
  // The requests under way are left to finish.
  slow1.Send("Host: x\r\n\r\n");
  EXPECT_EQ(Body(slow1.ReadResponse()), "GET /s []");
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
