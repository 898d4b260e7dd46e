#include "lambda/rpc_server.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/json_reader.h"
#include "base/log.h"
#include "lambda/rpc_listener.h"

namespace lambda {
namespace {

// Seconds and nanoseconds since the epoch (nanoseconds may be out of 0..1e9, as Go allows), held
// at the clock's limits rather than overflowing.
std::chrono::system_clock::time_point Deadline(std::int64_t seconds, std::int64_t nanos) {
  using Clock = std::chrono::system_clock;
  using Nanos = std::chrono::nanoseconds;
  static_assert(std::is_same_v<Clock::duration, Nanos>);
  std::int64_t total = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    bool late = seconds > 0 || (seconds == 0 && nanos > 0);
    return late ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Nanos(total));
}

// The error document InvokeHandler encoded, back as the fields of the gob reply.
base::Status ParseErrorDocument(std::string_view json, ErrorDocument& out) {
  TRY_ASSIGN(base::JsonValue document, base::ParseJson(json));
  for (const auto& [key, value] : document.members()) {
    if (key == "errorMessage") {
      TRY_STATUS(base::ReadString(value, out.message, "errorMessage"));
    } else if (key == "errorType") {
      TRY_STATUS(base::ReadString(value, out.type, "errorType"));
    } else if (key == "stackTrace") {
      for (const base::JsonValue& item : value.items()) {
        StackFrame& frame = out.stack_trace.emplace_back();
        for (const auto& [name, field] : item.members()) {
          if (name == "path") TRY_STATUS(base::ReadString(field, frame.path, "path"));
          if (name == "line") TRY_STATUS(base::ReadInt32(field, frame.line, "line"));
          if (name == "label") TRY_STATUS(base::ReadString(field, frame.label, "label"));
        }
      }
    }
  }
  return {};
}

// A failure found before the handler runs: logged and answered like the Runtime API loop's.
void Fail(const base::Error& error, RpcInvokeResponse& response, std::string& scratch) {
  ErrorDocument document = ErrorDocumentFor(error);
  scratch.clear();
  EncodeErrorDocument(document, scratch);
  base::LogLine(scratch);
  response.error = std::move(document);
}

}  // namespace

void RpcInvoke(const Handler& handler, const RpcInvokeRequest& request,
               RpcInvokeResponse& response) {
  thread_local InvokeOutcome outcome;  // one per connection thread; its buffer is reused
  InvocationContext context;
  context.deadline = Deadline(request.deadline_seconds, request.deadline_nanos);
  InvocationRecord& record = context.record;
  record.aws_request_id = request.request_id;
  record.invoked_function_arn = request.invoked_function_arn;
  record.identity.cognito_identity_id = request.cognito_identity_id;
  record.identity.cognito_identity_pool_id = request.cognito_identity_pool_id;
  if (!request.client_context.empty()) {
    if (auto decoded = DecodeClientContext(request.client_context, record.client_context);
        !decoded) {
      Fail(base::Error("failed to unmarshal client context json: " + decoded.error().message()),
           response, outcome.document);
      return;
    }
  }
  context.trace_id = request.x_amzn_trace_id;
  SetTraceIdEnvironment(context.trace_id);

  InvokeHandler(handler, context, request.payload, outcome);
  if (outcome.ok) {
    std::swap(response.payload, outcome.document);  // buffers change hands, none is freed
    return;
  }
  ErrorDocument& error = response.error.emplace();
  if (auto parsed = ParseErrorDocument(outcome.document, error); !parsed) {
    error = ErrorDocument{outcome.document, "Runtime.SerializationError", {}};
  }
}

void ServeLegacyRpc(const Handler& handler, std::string_view port) {
  auto listener = ListenLocalhost(port);
  if (!listener) base::Fatal(listener.error().message());
  AcceptRpcConnections(*listener,
                       [&handler](const RpcInvokeRequest& request, RpcInvokeResponse& response) {
                         RpcInvoke(handler, request, response);
                       });
  base::Fatal("accept should not have returned");
}

}  // namespace lambda
