// Fuzz target for the legacy RPC mode's gob decoding: any byte stream a peer sends to a connection
// is served or refused with an error value, with no crash, leak or runaway growth; every decoded
// invoke request encodes and decodes back to itself; and the replies written decode again as
// well-formed net/rpc replies carrying what the function answered; under a shared budget for
// messages in flight, every share taken is given back when the connection ends.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "lambda/rpc/connection.h"
#include "lambda/rpc/messages.h"

namespace {

using lambda::RpcInvokeRequest;
using lambda::RpcInvokeResponse;

bool SameRequest(const RpcInvokeRequest& a, const RpcInvokeRequest& b) {
  return a.payload == b.payload && a.request_id == b.request_id &&
         a.x_amzn_trace_id == b.x_amzn_trace_id && a.deadline_seconds == b.deadline_seconds &&
         a.deadline_nanos == b.deadline_nanos && a.invoked_function_arn == b.invoked_function_arn &&
         a.cognito_identity_id == b.cognito_identity_id &&
         a.cognito_identity_pool_id == b.cognito_identity_pool_id &&
         a.client_context == b.client_context;
}

bool SameResponse(const RpcInvokeResponse& a, const RpcInvokeResponse& b) {
  if (a.payload != b.payload || a.error.has_value() != b.error.has_value()) return false;
  if (!a.error) return true;
  if (a.error->message != b.error->message || a.error->type != b.error->type ||
      a.error->stack_trace.size() != b.error->stack_trace.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.error->stack_trace.size(); ++i) {
    const auto &x = a.error->stack_trace[i], &y = b.error->stack_trace[i];
    if (x.path != y.path || x.line != y.line || x.label != y.label) return false;
  }
  return true;
}

void RoundTrip(const RpcInvokeRequest& request) {
  lambda::gob::Encoder encoder;
  std::string bytes;
  lambda::EncodeInvokeRequest(encoder, request, bytes);
  lambda::gob::StringSource source(bytes);
  lambda::gob::MessageReader messages(source);
  lambda::gob::Decoder decoder(messages);
  RpcInvokeRequest again;
  auto type = decoder.NextValue();
  if (!type || !lambda::DecodeInvokeRequest(decoder, *type, again)) __builtin_trap();
  if (!SameRequest(request, again)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lambda::gob::StringSource in(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string replies;
  std::deque<RpcInvokeResponse> answered;
  lambda::ServeRpcStream(
      in,
      [&](std::string_view reply) -> base::Status {
        replies.append(reply);
        return {};
      },
      [&](const RpcInvokeRequest& request, RpcInvokeResponse& response) {
        RoundTrip(request);
        // Echo the request, as a document or as an error with one frame.
        response.payload = request.payload;
        if (!request.request_id.empty()) {
          response.error = lambda::ErrorDocument{
              request.request_id,
              request.x_amzn_trace_id,
              {{request.invoked_function_arn, static_cast<std::int32_t>(request.deadline_nanos),
                request.client_context}}};
        }
        answered.push_back(response);
      });

  lambda::gob::StringSource out(replies);
  lambda::gob::MessageReader messages(out);
  lambda::gob::Decoder decoder(messages);
  for (;;) {
    auto type = decoder.NextValue();
    if (!type) {
      if (type.error().kind() == lambda::gob::kEndOfStream) break;
      __builtin_trap();
    }
    lambda::RpcResponseHeader header;
    if (!lambda::DecodeResponseHeader(decoder, *type, header)) __builtin_trap();
    auto body = decoder.NextValue();
    if (!body) __builtin_trap();
    if (header.error.empty() && header.service_method == "Function.Invoke") {
      RpcInvokeResponse response;
      if (!lambda::DecodeInvokeResponse(decoder, *body, response)) __builtin_trap();
      if (answered.empty() || !SameResponse(response, answered.front())) __builtin_trap();
      answered.pop_front();
    } else if (!lambda::DecodeEmpty(decoder, *body)) {
      __builtin_trap();
    }
  }
  if (!answered.empty()) __builtin_trap();

  // The same stream under a budget smaller than many messages: a message is served only while
  // its size is left, and all that was taken comes back once the connection ends, however it
  // ended. A share that never came back would shut out every later connection.
  lambda::gob::MessageBudget budget(512);
  {
    lambda::gob::StringSource again(std::string_view(reinterpret_cast<const char*>(data), size));
    lambda::ServeRpcStream(
        again,
        [&](std::string_view) -> base::Status {
          if (budget.used() > budget.limit()) __builtin_trap();
          return {};
        },
        [](const RpcInvokeRequest& request, RpcInvokeResponse& response) {
          response.payload = request.payload;
        },
        lambda::gob::kMaxMessageBytes, &budget);
  }
  if (budget.used() != 0) __builtin_trap();
  return 0;
}
