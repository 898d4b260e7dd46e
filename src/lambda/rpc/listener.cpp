/*
 * Opens a TCP listener on localhost and runs the legacy RPC accept loop. ListenLocalhost turns the
 * port text into a number, resolves localhost preferring IPv4, then binds and listens. Its errors
 * name the address with the port. AcceptRpcConnections gives each accepted socket a detached
 * thread that runs ServeRpcConnection. All of those threads share one message budget and one count
 * of open connections, held in a shared_ptr that each thread also keeps.
 */
#include "lambda/rpc/listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "base/errno_text.h"
#include "base/log.h"

namespace lambda {
namespace {

// "127.0.0.1:80" or "[::1]:80".
std::string AddressText(const sockaddr* address) {
  // Stays empty when inet_ntop fails, leaving only the port in the text.
  char host[INET6_ADDRSTRLEN] = "";
  // Any family other than AF_INET6 is read as IPv4.
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
  inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(in4->sin_port));
}

// A port number, or a TCP service name from the services database.
base::Result<std::uint16_t> ParsePort(std::string_view port) {
  std::string_view digits = port;
  // A leading sign is accepted: "+80" gives 80 and "-0" gives 0, and every other negative number
  // fails below.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool numeric = !digits.empty();
  for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
  if (numeric) {
    unsigned long value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Stopping once the value passes 65535 keeps long digit strings from overflowing `value`;
      // "70000" stops at 70000 and fails.
      if (value > 65535) break;
    }
    // Here `port` is non-empty, because `digits` is.
    if (port[0] == '-' && value != 0) value = 65536;
    if (value > 65535) return base::Fail(fmt::format("listen tcp: address {}: invalid port", port));
    return static_cast<std::uint16_t>(value);
  }
  // A non-numeric port is looked up as a TCP service with the reentrant call. It fills the
  // caller's buffer, and its s_port is in network byte order.
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  std::string name(port);
  if (getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr) {
    return base::Fail(fmt::format("listen tcp: address tcp/{}: unknown port", port));
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

}  // namespace

base::Result<int> ListenLocalhost(std::string_view port) {
  POSTS_TRY_ASSIGN(std::uint16_t number, ParsePort(port));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Resolves the host only; the port is written into the chosen address afterwards.
  if (int rc = getaddrinfo("localhost", nullptr, &hints, &found); rc != 0) {
    return base::Fail(fmt::format("listen tcp: lookup localhost: {}", gai_strerror(rc)));
  }
  const addrinfo* chosen = found;
  // Takes the first IPv4 result, or otherwise the first result of whatever family.
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  sockaddr_storage address{};
  // Copied out before freeaddrinfo frees the list that `chosen` points into.
  std::memcpy(&address, chosen->ai_addr, chosen->ai_addrlen);
  socklen_t length = chosen->ai_addrlen;
  int family = chosen->ai_family;
  freeaddrinfo(found);
  if (family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(number);
  } else {
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(number);
  }
  auto* addr = reinterpret_cast<sockaddr*>(&address);
  auto fail = [&](std::string_view op, int error) {
    return base::Fail(
        fmt::format("listen tcp {}: {}: {}", AddressText(addr), op, base::ErrnoTextLower(error)));
  };

  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, addr, length) != 0) {
    // errno is saved before close can overwrite it.
    int error = errno;
    ::close(fd);
    return fail("bind", error);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int error = errno;
    ::close(fd);
    return fail("listen", error);
  }
  return fd;
}

void AcceptRpcConnections(int listen_fd, const RpcInvokeFn& invoke, const RpcServerLimits& limits) {
  // glibc raises its mmap threshold to the size of each mapped block freed, after which blocks of
  // a request's size come from the heap of the thread's arena and mostly stay with the process
  // after the connection ends. A fixed threshold keeps them mapped, and unmapped when freed.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);

  // Shared with the connection threads, which may outlive this call.
  struct Shared {
    explicit Shared(std::size_t budget) : budget(budget) {}
    gob::MessageBudget budget;
    std::atomic<int> open{0};
  };
  // Threads hold copies of this pointer, so the budget and the counter stay alive after this
  // function returns.
  auto shared = std::make_shared<Shared>(limits.in_flight_bytes);
  RpcConnectionLimits connection_limits{limits.max_message, &shared->budget,
                                        limits.message_deadline};
  // Makes the refusal log line appear once per run of refused connections, not once per
  // connection.
  bool refusing = false;
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      // Interruptions and connections reset before they were accepted are not failures of the
      // listener.
      if (error == EINTR || error == ECONNABORTED) continue;
      // For a fatal accept error, the log names the listener's own address.
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
      base::LogLine(fmt::format("rpc.Serve: accept:accept tcp {}: {}",
                                AddressText(reinterpret_cast<sockaddr*>(&address)),
                                base::ErrnoTextLower(error)));
      return;
    }
    // Only this loop increments `open` and the threads only decrement it, so the number of served
    // connections never rises above max_connections.
    if (shared->open.load() >= limits.max_connections) {
      if (!refusing) {
        base::LogLine(fmt::format("rpc: {} connections open; closing new ones until one ends",
                                  limits.max_connections));
      }
      refusing = true;
      ::close(fd);
      continue;
    }
    refusing = false;
    // Disables Nagle's algorithm, so small replies are sent without waiting for more data.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Counted before the thread starts, so the thread's decrement can never come first.
    shared->open.fetch_add(1);
    try {
      std::thread([fd, invoke, shared, connection_limits] {
        ServeRpcConnection(fd, invoke, connection_limits);
        ::close(fd);
        shared->open.fetch_sub(1);
      }).detach();
    } catch (const std::exception& e) {  // no thread could be made
      base::LogLine(fmt::format("rpc: cannot start a thread for a connection: {}", e.what()));
      ::close(fd);
      shared->open.fetch_sub(1);
    }
  }
}

}  // namespace lambda
