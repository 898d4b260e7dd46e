// Address expansion of the connect attempts through the resolver, and dialling one expanded
// attempt.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "pg/net/stream.h"
#include "pg/settings/conn_config.h"

namespace pg {

// One attempt after address expansion: a resolved address with the port and TLS use of the
// attempt it came from, or a socket file.
struct DialTarget {
  // The address as text, or the socket directory; what the connect deadline compares.
  std::string host;
  uint16_t port = 0;
  bool unix_socket = false;
  std::shared_ptr<const TlsClientConfig> tls;  // null: no TLS
  sockaddr_storage address{};
  socklen_t address_length = 0;
  // How error texts name the peer: "tcp 127.0.0.1:5432", "unix /tmp/.s.PGSQL.5432".
  std::string label;
};

// Replaces each attempt on a host name or IP address by one per address the resolver returns for
// it, in the resolver's order and the attempts' order; socket directories stay. Each name is
// looked up once. Fails with the first resolver error when no name resolves, or with
// "ip addr wasn't found" when nothing is left.
base::Result<std::vector<DialTarget>> ExpandAttempts(const std::vector<ConnectAttempt>& attempts);

// Opens the socket of `target` before `deadline`.
base::Result<Stream> DialTargetStream(const DialTarget& target, Deadline deadline);

}  // namespace pg
