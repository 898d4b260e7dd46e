#include "lambda/rpc_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"

namespace lambda {
namespace {

class SocketSource : public gob::ByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}

  base::Result<std::size_t> Read(char* buf, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return std::unexpected(base::Error(std::string("read: ") + std::strerror(errno)));
    }
  }

 private:
  int fd_;
};

base::Status SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that went away must not kill the process with SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Error(std::string("write: ") + std::strerror(errno)));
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
  Connection(gob::ByteSource& in, RpcWriteFn write, const RpcInvokeFn& invoke)
      : write_(write), invoke_(invoke), messages_(in), decoder_(messages_) {}

  // One request and its reply.
  base::Status ServeOne() {
    TRY_ASSIGN(gob::TypeId header_type, decoder_.NextValue());
    RpcResponseHeader reply;
    {
      RpcRequestHeader header;
      TRY_STATUS(DecodeRequestHeader(decoder_, header_type, header));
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
      TRY_STATUS(decoder_.Skip(*body_type));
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
    return write_(out_);
  }

 private:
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

base::Error ServeRpcStream(gob::ByteSource& in, RpcWriteFn write, const RpcInvokeFn& invoke) {
  Connection connection(in, write, invoke);
  for (;;) {
    base::Status served = connection.ServeOne();
    if (!served) return std::move(served).error();
  }
}

void ServeRpcConnection(int fd, const RpcInvokeFn& invoke) {
  SocketSource source(fd);
  base::Error end = ServeRpcStream(
      source, [fd](std::string_view reply) { return SendAll(fd, reply); }, invoke);
  if (end.kind() != gob::kEndOfStream) base::LogLine("rpc: closing connection: " + end.message());
}

}  // namespace lambda
