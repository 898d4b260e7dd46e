#include "harness/runtime_endpoint.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "local_gateway/http_server.h"

namespace bench {
namespace {

constexpr std::string_view kInvocationPrefix = "/2018-06-01/runtime/invocation/";
constexpr std::string_view kInitError = "/2018-06-01/runtime/init/error";
constexpr auto kPoll = std::chrono::milliseconds(50);

}  // namespace

RuntimeEndpoint::RuntimeEndpoint() {
  local_gateway::HttpServerLimits limits;
  limits.max_body = 8 << 20;
  limits.idle_timeout_ms = -1;  // a function may wait any time between invocations
  server_ = std::make_unique<local_gateway::HttpServer>(
      limits,
      [this](const local_gateway::ServerRequest& req, local_gateway::ServerResponse& res) {
        Serve(req, res);
      },
      [](const local_gateway::ServerRequest&, int status, std::string_view reason) {
        local_gateway::ServerResponse res;
        res.status = status;
        res.body = std::string(reason);
        return res;
      });
  if (auto listening = server_->Listen("127.0.0.1", 0); !listening) {
    throw std::runtime_error("runtime endpoint: " + listening.error().message());
  }
  address_ = fmt::format("127.0.0.1:{}", server_->port());
  server_->Start();
}

RuntimeEndpoint::~RuntimeEndpoint() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->Stop();
}

void RuntimeEndpoint::Reset() {
  std::lock_guard lock(mu_);
  ++generation_;
  first_next_.reset();
  init_error_.reset();
  event_.reset();
  request_id_.clear();
  answer_.reset();
  changed_.notify_all();
}

void RuntimeEndpoint::Serve(const local_gateway::ServerRequest& req,
                            local_gateway::ServerResponse& res) {
  std::string_view target = req.target;
  if (req.method == "GET" && target == fmt::format("{}next", kInvocationPrefix)) {
    return ServeNext(res);
  }
  if (req.method == "POST" && target == kInitError) {
    std::lock_guard lock(mu_);
    init_error_ = req.body;
    changed_.notify_all();
    res.status = 202;
    return;
  }
  if (req.method == "POST" && target.starts_with(kInvocationPrefix)) {
    target.remove_prefix(kInvocationPrefix.size());
    for (auto [suffix, is_error] : {std::pair{"/response", false}, std::pair{"/error", true}}) {
      if (target.ends_with(suffix)) {
        target.remove_suffix(std::string_view(suffix).size());
        return ServeAnswer(req, target, is_error, res);
      }
    }
  }
  res.status = 404;
  res.body = "{\"errorMessage\":\"no such Runtime API path\"}";
}

void RuntimeEndpoint::ServeNext(local_gateway::ServerResponse& res) {
  std::unique_lock lock(mu_);
  const std::uint64_t generation = generation_;
  if (!first_next_) {
    first_next_ = Clock::now();
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return stopping_ || generation != generation_ || event_; });
  if (stopping_ || generation != generation_) {
    res.status = 500;  // a process of an earlier run: it is being stopped anyway
    return;
  }
  request_id_ = fmt::format("bench-{:08}", ++sequence_);
  res.body = std::move(*event_);
  event_.reset();
  auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
      (std::chrono::system_clock::now() + std::chrono::seconds(30)).time_since_epoch());
  res.headers = {
      {"Content-Type", "application/json"},
      {"Lambda-Runtime-Aws-Request-Id", request_id_},
      {"Lambda-Runtime-Deadline-Ms", std::to_string(deadline.count())},
      {"Lambda-Runtime-Invoked-Function-Arn",
       "arn:aws:lambda:us-east-1:123456789012:function:posts-bench"},
      {"Lambda-Runtime-Trace-Id",
       "Root=1-00000000-000000000000000000000000;Parent=0000000000000000;Sampled=0"},
  };
  handed_out_ = Clock::now();
}

void RuntimeEndpoint::ServeAnswer(const local_gateway::ServerRequest& req, std::string_view id,
                                  bool is_error, local_gateway::ServerResponse& res) {
  const Clock::time_point received = Clock::now();
  std::lock_guard lock(mu_);
  if (id != request_id_ || answer_) {
    res.status = 400;
    res.body = "{\"errorMessage\":\"unknown or already answered request id\"}";
    return;
  }
  answer_ = Answer{req.body, is_error, received - handed_out_};
  changed_.notify_all();
  res.status = 202;
  res.body = "{\"status\":\"OK\"}";
}

base::Status RuntimeEndpoint::WaitLocked(std::unique_lock<std::mutex>& lock,
                                         const std::function<bool()>& done,
                                         const std::function<bool()>& alive,
                                         std::chrono::milliseconds timeout, std::string_view what) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (init_error_)
      return base::Fail(fmt::format("the function reported an init error: {}", *init_error_));
    if (Clock::now() >= deadline) return base::Fail(fmt::format("timed out waiting for {}", what));
    changed_.wait_for(lock, kPoll);
    if (!done() && !alive()) {
      return base::Fail(fmt::format("the function process ended while waiting for {}", what));
    }
  }
  return {};
}

base::Result<Clock::time_point> RuntimeEndpoint::WaitFirstNext(const std::function<bool()>& alive,
                                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  POSTS_TRY(WaitLocked(
      lock, [&] { return first_next_.has_value(); }, alive, timeout, "the first next request"));
  return *first_next_;
}

base::Result<Answer> RuntimeEndpoint::Invoke(const std::string& event,
                                             const std::function<bool()>& alive,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  answer_.reset();
  event_ = event;
  changed_.notify_all();
  POSTS_TRY(WaitLocked(
      lock, [&] { return answer_.has_value(); }, alive, timeout, "the answer"));
  Answer answer = std::move(*answer_);
  answer_.reset();
  return answer;
}

}  // namespace bench
