#include "lambda/rpc/server.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/json_reader.h"
#include "base/log.h"
#include "lambda/rpc/listener.h"

namespace lambda {
namespace {

// Seconds and nanoseconds since the epoch (nanoseconds may be outside 0..1e9; they are carried
// into the seconds as Go's time.Unix does), held at the clock's limits rather than overflowing.
std::chrono::system_clock::time_point Deadline(std::int64_t seconds, std::int64_t nanos) {
  using Clock = std::chrono::system_clock;
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  constexpr std::int64_t kTicksPerSecond =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  static_assert(kTicksPerSecond <= kNanosPerSecond);
  std::int64_t carry = nanos / kNanosPerSecond, rest = nanos % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    --carry;
  }
  const bool late = seconds > 0;
  std::int64_t ticks = 0;
  if (__builtin_add_overflow(seconds, carry, &seconds) ||
      __builtin_mul_overflow(seconds, kTicksPerSecond, &ticks) ||
      __builtin_add_overflow(ticks, rest * kTicksPerSecond / kNanosPerSecond, &ticks)) {
    return late ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(ticks));
}

// The error document InvokeHandler encoded, back as the fields of the gob reply.
base::Status ParseErrorDocument(std::string_view json, ErrorDocument& out) {
  POSTS_TRY_ASSIGN(base::JsonValue document, base::ParseJson(json));
  for (const auto& [key, value] : document.members()) {
    if (key == "errorMessage") {
      POSTS_TRY(base::ReadString(value, out.message, "errorMessage"));
    } else if (key == "errorType") {
      POSTS_TRY(base::ReadString(value, out.type, "errorType"));
    } else if (key == "stackTrace") {
      for (const base::JsonValue& item : value.items()) {
        StackFrame& frame = out.stack_trace.emplace_back();
        for (const auto& [name, field] : item.members()) {
          if (name == "path") POSTS_TRY(base::ReadString(field, frame.path, "path"));
          if (name == "line") POSTS_TRY(base::ReadInt32(field, frame.line, "line"));
          if (name == "label") POSTS_TRY(base::ReadString(field, frame.label, "label"));
        }
      }
    }
  }
  return {};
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
      // Reported like the Runtime API loop's failure for the same header.
      ErrorDocument& error = response.error.emplace(
          ErrorDocument{"failed to unmarshal client context json: " + decoded.error().message(),
                        "errorString",
                        {}});
      ReportFailure(error, outcome.document);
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
