// One connection of the legacy RPC mode: net/rpc requests read in order, answered one by one.
#pragma once

#include <functional>
#include <string_view>

#include "base/function_ref.h"
#include "lambda/rpc_messages.h"

namespace lambda {

// Answers one Function.Invoke; `response` arrives empty. Called on the connection's thread.
using RpcInvokeFn = std::function<void(const RpcInvokeRequest&, RpcInvokeResponse&)>;

// Writes one reply (all of it) to the peer.
using RpcWriteFn = base::FunctionRef<base::Status(std::string_view reply)>;

// Serves requests read from `in`, writing each reply through `write`, until the stream ends or
// fails; returns the error that ended it (kind gob::kEndOfStream for a clean end between
// requests).
base::Error ServeRpcStream(gob::ByteSource& in, RpcWriteFn write, const RpcInvokeFn& invoke);

// Serves the connected socket `fd` until the peer closes it: Function.Ping, Function.Invoke, and
// net/rpc's error reply for any other method or for a body of the wrong type. Input that cannot
// be decoded, or a failed write, ends the connection with one process-log line. Does not close
// `fd`. Blocks; run one per connection.
void ServeRpcConnection(int fd, const RpcInvokeFn& invoke);

}  // namespace lambda
