// The legacy RPC mode: the function served to the Lambda service's legacy runtime over Go's
// net/rpc protocol with gob encoding, as the service `Function` with methods Ping and Invoke.
#pragma once

#include <string_view>

#include "lambda/invoke.h"
#include "lambda/rpc/messages.h"

namespace lambda {

// Listens on "localhost:" + `port` and serves every connection on a thread of its own, requests
// in order per connection, within the default RpcServerLimits (message size, bytes in flight,
// open connections, time for a message). Never returns: a listener that cannot be opened is a fatal
// stop with its error text; when accepting fails, the failure is logged and the process stops with
// "accept should not have returned".
[[noreturn]] void ServeLegacyRpc(const Handler& handler, std::string_view port);

// Function.Invoke: builds the invocation context from `request` (deadline, invocation record,
// trace id, `_X_AMZN_TRACE_ID`), runs `handler` through InvokeHandler and fills `response` with
// the response document or the error document. A panic of the handler becomes the error document
// and does not end the process. Reuses a per-thread buffer.
void RpcInvoke(const Handler& handler, const RpcInvokeRequest& request,
               RpcInvokeResponse& response);

}  // namespace lambda
