// The Lambda Runtime API side of the benchmarks: a loopback server that hands one event at a time
// to one function process and times each invocation at this boundary, from the moment the event
// is handed out to the moment the function's answer has been received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace local_gateway {
class HttpServer;
struct ServerRequest;
struct ServerResponse;
}  // namespace local_gateway

namespace bench {

using Clock = std::chrono::steady_clock;

struct Answer {
  std::string document;  // the response document (or the error document)
  bool is_error = false;
  Clock::duration latency{};  // event handed out -> answer received
};

class RuntimeEndpoint {
 public:
  RuntimeEndpoint();
  ~RuntimeEndpoint();
  RuntimeEndpoint(const RuntimeEndpoint&) = delete;
  RuntimeEndpoint& operator=(const RuntimeEndpoint&) = delete;

  // "127.0.0.1:port", the value for AWS_LAMBDA_RUNTIME_API.
  const std::string& address() const { return address_; }

  // Forgets the previous process: its pending requests are turned away, and the next "next"
  // request counts as the first of a new process. Call before starting each process.
  void Reset();

  // Waits for the first "next" request of the current process and returns when it arrived.
  // `alive` is polled while waiting; a process that ends or reports an init error fails.
  base::Result<Clock::time_point> WaitFirstNext(const std::function<bool()>& alive,
                                                std::chrono::milliseconds timeout);

  // Hands `event` to the waiting process and waits for its answer.
  base::Result<Answer> Invoke(const std::string& event, const std::function<bool()>& alive,
                              std::chrono::milliseconds timeout);

 private:
  void Serve(const local_gateway::ServerRequest& req, local_gateway::ServerResponse& res);
  void ServeNext(local_gateway::ServerResponse& res);
  void ServeAnswer(const local_gateway::ServerRequest& req, std::string_view id, bool is_error,
                   local_gateway::ServerResponse& res);
  // Waits on changed_ until `done` holds, polling `alive`; false on timeout or a dead process.
  base::Status WaitLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                          const std::function<bool()>& alive, std::chrono::milliseconds timeout,
                          std::string_view what);

  std::unique_ptr<local_gateway::HttpServer> server_;
  std::string address_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;  // bumped by Reset; stale requests are turned away
  bool stopping_ = false;
  std::optional<Clock::time_point> first_next_;
  std::optional<std::string> init_error_;
  std::uint64_t sequence_ = 0;        // numbers the request ids
  std::optional<std::string> event_;  // waiting to be handed out
  std::string request_id_;            // of the event handed out
  Clock::time_point handed_out_;
  std::optional<Answer> answer_;
};

}  // namespace bench
