/*
 * Turns connect attempts into dial targets and opens their sockets. ExpandAttempts resolves each
 * distinct host once through getaddrinfo, caching the Lookup by name. It makes one target per IPv4
 * or IPv6 address, carrying the attempt's port, its TLS config and a label for error texts; socket
 * directories pass through unchanged. DialTargetStream then opens either the stored address or the
 * socket file built from the directory and port.
 */
#include "pg/net/dial.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "base/errno_text.h"
#include "pg/net/ip_literal.h"

namespace pg {
namespace {

std::string AddressText(const sockaddr* address) {
  // Stays empty for families other than IPv4 and IPv6.
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

struct Lookup {
  // Parallel vectors: lengths[i] is the size of addresses[i].
  std::vector<sockaddr_storage> addresses;
  std::vector<socklen_t> lengths;
  std::optional<base::Error> error;
};

Lookup Resolve(const std::string& host) {
  Lookup lookup;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A literal address is parsed without any name lookup.
  if (IsIpLiteral(host)) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno; other codes have their own text.
    std::string reason = rc == EAI_SYSTEM ? base::ErrnoText(errno) : gai_strerror(rc);
    lookup.error = base::Error("lookup " + host + ": " + reason);
    return lookup;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Entries that would not fit in sockaddr_storage are dropped.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage storage{};
    std::memcpy(&storage, ai->ai_addr, ai->ai_addrlen);
    lookup.addresses.push_back(storage);
    lookup.lengths.push_back(ai->ai_addrlen);
  }
  freeaddrinfo(list);
  return lookup;
}

}  // namespace

base::Result<std::vector<DialTarget>> ExpandAttempts(const std::vector<ConnectAttempt>& attempts) {
  std::map<std::string, Lookup> lookups;
  std::optional<base::Error> first_error;
  std::vector<DialTarget> targets;
  for (const ConnectAttempt& attempt : attempts) {
    if (attempt.unix_socket) {
      DialTarget target;
      target.host = attempt.host;
      target.port = attempt.port;
      target.unix_socket = true;
      target.label = "unix " + attempt.SocketPath();
      targets.push_back(std::move(target));
      continue;
    }
    // try_emplace adds an empty Lookup only for a new name, so two attempts on the same host with
    // different ports share one resolver call.
    auto [it, inserted] = lookups.try_emplace(attempt.host);
    if (inserted) it->second = Resolve(attempt.host);
    const Lookup& lookup = it->second;
    if (lookup.error) {
      // A name that failed is skipped. Only the first such error is kept, and it is returned only
      // when no target is left.
      if (!first_error) first_error = lookup.error;
      continue;
    }
    for (size_t i = 0; i < lookup.addresses.size(); ++i) {
      DialTarget target;
      target.address = lookup.addresses[i];
      target.address_length = lookup.lengths[i];
      auto* address = reinterpret_cast<sockaddr*>(&target.address);
      if (address->sa_family == AF_INET) {
        // Resolved addresses carry no port; the attempt's port goes in network byte order.
        reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(attempt.port);
      } else if (address->sa_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(attempt.port);
      } else {
        continue;
      }
      target.host = AddressText(address);
      target.port = attempt.port;
      target.tls = attempt.tls;
      bool v6 = address->sa_family == AF_INET6;
      // IPv6 addresses are bracketed so the port stays apart: "tcp [::1]:5432".
      target.label = "tcp " + std::string(v6 ? "[" : "") + target.host + (v6 ? "]" : "") + ":" +
                     std::to_string(attempt.port);
      targets.push_back(std::move(target));
    }
  }
  if (targets.empty()) {
    if (first_error) return std::unexpected(*first_error);
    return base::Fail("ip addr wasn't found");
  }
  return targets;
}

base::Result<Stream> DialTargetStream(const DialTarget& target, Deadline deadline) {
  if (!target.unix_socket) {
    return Stream::Dial(reinterpret_cast<const sockaddr*>(&target.address), target.address_length,
                        target.label, deadline);
  }
  // Example: directory /tmp and port 5432 give /tmp/.s.PGSQL.5432.
  std::string path = target.host + "/.s.PGSQL." + std::to_string(target.port);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed sun_path must keep a terminating zero, hence >= rather than >.
  if (path.size() >= sizeof address.sun_path) {
    return base::Fail("dial " + target.label + ": socket path too long", kNetworkKind);
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return Stream::Dial(reinterpret_cast<const sockaddr*>(&address), sizeof address, target.label,
                      deadline);
}

}  // namespace pg
