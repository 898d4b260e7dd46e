#include "lambda/rpc/connection.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/errno_text.h"
#include "base/log.h"

namespace lambda {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` ("read" or "write" names them in errors), or fails with
// `late` once `deadline` has passed.
base::Status WaitReady(int fd, short events, Clock::time_point deadline, std::string_view op,
                       std::string_view late) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Fail(std::string(late));
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) {
      return std::unexpected(base::Error(fmt::format("{}: {}", op, base::ErrnoText(errno))));
    }
  }
}

// Reads a socket; once a message has begun, each read waits only until the message's deadline.
class SocketSource : public gob::ByteSource {
 public:
  SocketSource(int fd, std::chrono::milliseconds message_deadline)
      : fd_(fd),
        message_deadline_(message_deadline),
        late_(fmt::format("read: message not complete within {} ms", message_deadline.count())) {}

  base::Result<std::size_t> Read(char* buf, std::size_t size) override {
    if (in_message_) POSTS_TRY(WaitReady(fd_, POLLIN, deadline_, "read", late_));
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return std::unexpected(base::Error(std::string("read: ") + base::ErrnoText(errno)));
    }
  }

  void MessageBegun() override {
    in_message_ = true;
    deadline_ = Clock::now() + message_deadline_;
  }
  void MessageComplete() override { in_message_ = false; }

 private:
  int fd_;
  std::chrono::milliseconds message_deadline_;
  std::string late_;
  bool in_message_ = false;
  Clock::time_point deadline_;
};

// Writes all of `data` within `limit`: a peer that does not take its reply would otherwise keep
// the reply's buffers, and the request's share of the budget, for as long as it likes.
base::Status SendAll(int fd, std::string_view data, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that went away must not kill the process with SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        POSTS_TRY(WaitReady(fd, POLLOUT, deadline, "write",
                            fmt::format("write: reply not taken within {} ms", limit.count())));
        continue;
      }
      return std::unexpected(base::Error(std::string("write: ") + base::ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

enum class Method { kPing, kInvoke, kNone };

// net/rpc's lookup of "Service.Method": the error text it answers with when there is no such
// method, or empty.
std::string FindMethod(std::string_view service_method, Method& method) {
  method = Method::kNone;
  std::size_t dot = service_method.rfind('.');
  if (dot == std::string_view::npos) {
    return "rpc: service/method request ill-formed: " + std::string(service_method);
  }
  if (service_method.substr(0, dot) != "Function") {
    return "rpc: can't find service " + std::string(service_method);
  }
  std::string_view name = service_method.substr(dot + 1);
  if (name == "Ping") {
    method = Method::kPing;
  } else if (name == "Invoke") {
    method = Method::kInvoke;
  } else {
    return "rpc: can't find method " + std::string(service_method);
  }
  return {};
}

bool IsTypeMismatch(const base::Status& status) {
  return !status && status.error().kind() == gob::kTypeMismatch;
}

class Connection {
 public:
  Connection(gob::ByteSource& in, RpcWriteFn write, const RpcInvokeFn& invoke,
             std::size_t max_message, gob::MessageBudget* budget)
      : write_(write), invoke_(invoke), messages_(in, max_message, budget), decoder_(messages_) {}

  // One request and its reply.
  base::Status ServeOne() {
    POSTS_TRY_ASSIGN(gob::TypeId header_type, decoder_.NextValue());
    RpcResponseHeader reply;
    {
      RpcRequestHeader header;
      POSTS_TRY(DecodeRequestHeader(decoder_, header_type, header));
      reply.service_method = std::move(header.service_method);
      reply.seq = header.seq;
    }
    auto body_type = decoder_.NextValue();
    if (!body_type) {
      if (body_type.error().kind() == gob::kEndOfStream) {
        return std::unexpected(gob::GobError("unexpected EOF"));
      }
      return std::unexpected(std::move(body_type).error());
    }

    Method method;
    reply.error = FindMethod(reply.service_method, method);
    base::Status body;
    if (method == Method::kPing) {
      body = DecodeEmpty(decoder_, *body_type);
    } else if (method == Method::kInvoke) {
      ClearRequest();
      body = DecodeInvokeRequest(decoder_, *body_type, request_);
    }
    if (!body) {
      // A body of the wrong type is answered, like an unknown method, with the error text.
      if (!IsTypeMismatch(body)) return body;
      reply.error = body.error().message();
    }
    if (!reply.error.empty()) {
      POSTS_TRY(decoder_.Skip(*body_type));
      method = Method::kNone;
    }

    out_.clear();
    EncodeResponseHeader(encoder_, reply, out_);
    switch (method) {
      case Method::kPing:
        EncodePingResponse(encoder_, out_);
        break;
      case Method::kInvoke:
        response_.payload.clear();
        response_.error.reset();
        invoke_(request_, response_);
        EncodeInvokeResponse(encoder_, response_, out_);
        break;
      case Method::kNone:
        EncodeInvalidRequest(encoder_, out_);
        break;
    }
    base::Status written = write_(out_);
    ReleaseLargeBuffers();
    return written;
  }

 private:
  // After a large request or reply the connection goes back to holding little: the next request
  // may be far off, and its size is paid for again from the budget when it comes.
  void ReleaseLargeBuffers() {
    constexpr std::size_t kKeptCapacity = 256 << 10;
    for (std::string* s :
         {&request_.payload, &request_.client_context, &response_.payload, &out_}) {
      if (s->capacity() > kKeptCapacity) std::string().swap(*s);
    }
  }

  // Empties the request while keeping its buffers' capacity.
  void ClearRequest() {
    for (std::string* s : {&request_.payload, &request_.request_id, &request_.x_amzn_trace_id,
                           &request_.invoked_function_arn, &request_.cognito_identity_id,
                           &request_.cognito_identity_pool_id, &request_.client_context}) {
      s->clear();
    }
    request_.deadline_seconds = 0;
    request_.deadline_nanos = 0;
  }

  RpcWriteFn write_;
  const RpcInvokeFn& invoke_;
  gob::MessageReader messages_;
  gob::Decoder decoder_;
  gob::Encoder encoder_;
  // Reused from one request to the next.
  RpcInvokeRequest request_;
  RpcInvokeResponse response_;
  std::string out_;
};

}  // namespace

base::Error ServeRpcStream(gob::ByteSource& in, RpcWriteFn write, const RpcInvokeFn& invoke,
                           std::size_t max_message, gob::MessageBudget* budget) {
  Connection connection(in, write, invoke, max_message, budget);
  for (;;) {
    base::Status served = connection.ServeOne();
    if (!served) return std::move(served).error();
  }
}

void ServeRpcConnection(int fd, const RpcInvokeFn& invoke, const RpcConnectionLimits& limits) {
  SocketSource source(fd, limits.message_deadline);
  base::Error end = ServeRpcStream(
      source,
      [fd, &limits](std::string_view reply) { return SendAll(fd, reply, limits.message_deadline); },
      invoke, limits.max_message, limits.budget);
  if (end.kind() != gob::kEndOfStream) base::LogLine("rpc: closing connection: " + end.message());
}

}  // namespace lambda
