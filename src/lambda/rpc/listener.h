// The legacy RPC mode's TCP side: the listener on localhost and the accept loop that gives every
// connection a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "lambda/rpc/connection.h"

namespace lambda {

// Listens on TCP "localhost:" + `port` (a number or a service name) on one address of localhost,
// IPv4 first. Errors read like "listen tcp 127.0.0.1:80: bind: permission denied". Returns the
// listening descriptor.
base::Result<int> ListenLocalhost(std::string_view port);

// What all connections of the legacy RPC mode together may make the process hold. The Lambda
// service keeps one connection and sends one invocation at a time; these bound what anyone else
// able to connect can do.
struct RpcServerLimits {
  std::size_t max_message = gob::kMaxMessageBytes;
  // Bytes of requests being read or served, over all connections: room for two of the largest
  // requests at once.
  std::size_t in_flight_bytes = 2 * gob::kMaxMessageBytes;
  // Connections open at once; further ones are closed as soon as they are accepted.
  int max_connections = 32;
  // For a message once begun, and for a reply to be taken by the peer.
  std::chrono::milliseconds message_deadline{5000};
};

// Accepts connections on `listen_fd` until accepting fails, serving each with
// ServeRpcConnection on a detached thread that holds its own copy of `invoke` and closes the
// socket at the end. The failure is written as one process-log line
// ("rpc.Serve: accept:accept tcp ADDRESS: ERROR"), then the call returns. While
// `limits.max_connections` are open, new connections are closed at once (one process-log line
// each time that begins). Sets the C library's allocator to map every block of 256 KiB and more on
// its own, so that a large request's memory goes back to the system when it is freed.
void AcceptRpcConnections(int listen_fd, const RpcInvokeFn& invoke,
                          const RpcServerLimits& limits = {});

}  // namespace lambda
