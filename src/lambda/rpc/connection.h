// One connection of the legacy RPC mode: net/rpc requests read in order, answered one by one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "base/function_ref.h"
#include "lambda/rpc/gob_wire.h"
#include "lambda/rpc/messages.h"

namespace lambda {

// Answers one Function.Invoke; `response` arrives empty. Called on the connection's thread.
using RpcInvokeFn = std::function<void(const RpcInvokeRequest&, RpcInvokeResponse&)>;

// Writes one reply (all of it) to the peer.
using RpcWriteFn = base::FunctionRef<base::Status(std::string_view reply)>;

// What one connection may make the process hold, and for how long.
struct RpcConnectionLimits {
  std::size_t max_message = gob::kMaxMessageBytes;
  // Shared by the connections of one server (see gob::MessageBudget); none when null.
  gob::MessageBudget* budget = nullptr;
  // A message that has begun must be complete within this time, and a reply must be taken by the
  // peer within it; the wait for a message to begin has no limit (the Lambda service keeps its
  // connection between invocations).
  std::chrono::milliseconds message_deadline{5000};
};

// Serves requests read from `in`, writing each reply through `write`, until the stream ends or
// fails; returns the error that ended it (kind gob::kEndOfStream for a clean end between
// requests). Buffers larger than a few hundred KiB are given back after each request, so an idle
// connection holds little.
base::Error ServeRpcStream(gob::ByteSource& in, RpcWriteFn write, const RpcInvokeFn& invoke,
                           std::size_t max_message = gob::kMaxMessageBytes,
                           gob::MessageBudget* budget = nullptr);

// Serves the connected socket `fd` until the peer closes it: Function.Ping, Function.Invoke, and
// net/rpc's error reply for any other method or for a body of the wrong type. Input that cannot
// be decoded, a message over the limits or late, or a failed write ends the connection with one
// process-log line. Does not close `fd`. Blocks; run one per connection.
void ServeRpcConnection(int fd, const RpcInvokeFn& invoke, const RpcConnectionLimits& limits = {});

}  // namespace lambda
