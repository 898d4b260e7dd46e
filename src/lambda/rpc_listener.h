// The legacy RPC mode's TCP side: the listener on localhost and the accept loop that gives every
// connection a thread of its own.
#pragma once

#include <string_view>

#include "base/error.h"
#include "lambda/rpc_connection.h"

namespace lambda {

// Listens on TCP "localhost:" + `port` (a number or a service name) on one address of localhost,
// IPv4 first. Errors read like "listen tcp 127.0.0.1:80: bind: permission denied". Returns the
// listening descriptor.
base::Result<int> ListenLocalhost(std::string_view port);

// Accepts connections on `listen_fd` until accepting fails, serving each with
// ServeRpcConnection on a detached thread that holds its own copy of `invoke` and closes the
// socket at the end. The failure is written as one process-log line
// ("rpc.Serve: accept:accept tcp ADDRESS: ERROR"), then the call returns.
void AcceptRpcConnections(int listen_fd, const RpcInvokeFn& invoke);

}  // namespace lambda
