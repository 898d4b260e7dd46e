// A small HTTP/1.1 server for the gateway's two faces: the public port and the Runtime API of each
// function process. One thread per connection; handlers may block for as long as they need.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace local_gateway {

struct HttpField {
  std::string name;  // as received
  std::string value;
};
using HttpFields = std::vector<HttpField>;

// The first field named `name` (ASCII case-insensitive), or nullptr.
const std::string* FindField(const HttpFields& fields, std::string_view name);

struct ServerRequest {
  std::string method;
  std::string target;   // the request target exactly as sent
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  HttpFields headers;   // in arrival order
  HttpFields trailers;  // fields after the last chunk of a chunked body
  std::string body;     // decoded from Content-Length or chunked framing
  std::string remote_addr;
};

struct ServerResponse {
  int status = 200;
  HttpFields headers;  // the server adds Date, Content-Length and Connection itself
  std::string body;
};

struct HttpServerLimits {
  std::size_t max_body = 1 << 20;  // larger bodies are refused with 413
  // A larger body up to this size is read and dropped before the 413, so that a client that
  // streams it without waiting gets the answer and keeps its connection; beyond it the server
  // answers at once and closes. Not above max_body: no draining.
  std::size_t max_drained_body = 0;
  std::size_t max_header_bytes = 64 << 10;  // request line and fields; more gives 431
  int idle_timeout_ms = 5000;   // wait for the next request on a kept-alive connection; -1: forever
  int read_timeout_ms = 30000;  // wait for each further piece of a request once it has begun
  // A whole request, head and body, from its first byte on; a client that is not done by then is
  // disconnected. -1: no limit beyond read_timeout_ms for each piece.
  int request_timeout_ms = 30000;
  // A whole response, for the client to take; one that reads too slowly is disconnected.
  int response_timeout_ms = 30000;
  int max_connections = 256;
  // With max_connections open, a new connection takes the place of the one idle the longest (kept
  // alive, no request begun) or, when none is idle, of the one whose request began the longest ago;
  // connections whose request is being handled are never closed. false: new connections wait in
  // the listen backlog until one ends.
  bool replace_when_full = true;
};

// Serves requests with `handler` on its own threads. "Expect: 100-continue" is answered, bodies are
// read whole (Content-Length or chunked, trailers kept), keep-alive follows HTTP/1.0 and 1.1 rules,
// and HEAD responses carry no body. Requests the server refuses itself (malformed, too large) are
// answered by `refusal` and end their connection.
class HttpServer {
 public:
  using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;
  // `partial` holds what was read of the refused request (method and target when they were).
  using Refusal = std::function<ServerResponse(const ServerRequest& partial, int status,
                                               std::string_view reason)>;

  HttpServer(HttpServerLimits limits, Handler handler, Refusal refusal);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; `port` 0 picks a free one (see port()).
  base::Status Listen(const std::string& host, int port);
  int port() const { return port_; }
  // Starts accepting on a thread of its own.
  void Start();
  // Stops accepting, ends every connection and waits for their threads. Handlers still running are
  // waited for, so whoever can make a blocked handler return must do so first. Not callable from a
  // handler. Idempotent.
  void Stop();

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    bool done = false;
    bool closing = false;  // chosen to make room; its thread is ending it
    // Steady-clock nanoseconds, 0 when not so: since when it has waited for a request, and since
    // when the current request's first byte arrived. Written by the connection's thread.
    std::atomic<std::int64_t> waiting_since{0};
    std::atomic<std::int64_t> request_since{0};
  };

  void AcceptLoop();
  void Serve(Connection* conn, std::string remote_addr);
  void ReapFinishedLocked();
  // Shuts down the connection that best makes room (see replace_when_full); false when none may be
  // closed or one is already closing.
  bool CloseOneForRoomLocked();

  HttpServerLimits limits_;
  Handler handler_;
  Refusal refusal_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;

  std::mutex mu_;
  std::condition_variable slot_free_;
  std::list<Connection> connections_;
  int active_ = 0;
  bool stopping_ = false;
};

}  // namespace local_gateway
