// The legacy RPC listener: localhost port parsing and its errors, a thread per connection, the
// accept failure that ends serving, and what hostile clients can make the process hold.
#include "lambda/rpc/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "lambda/rpc/rpc_test_support.h"
#include "load/process_memory.h"

namespace lambda {
namespace {

int PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends Function.Invoke with `payload` and returns the payload of the reply; nullopt when the
// connection ends first.
std::optional<std::string> Invoke(int fd, std::string payload) {
  gob::Encoder encoder;
  std::string out;
  EncodeRequestHeader(encoder, {"Function.Invoke", 1}, out);
  RpcInvokeRequest request;
  request.payload = std::move(payload);
  EncodeInvokeRequest(encoder, request, out);
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    return std::nullopt;
  }
  rpc_test::FdSource source(fd);
  gob::MessageReader messages(source);
  gob::Decoder decoder(messages);
  RpcResponseHeader header;
  RpcInvokeResponse response;
  auto type = decoder.NextValue();
  if (!type || !DecodeResponseHeader(decoder, *type, header)) return std::nullopt;
  type = decoder.NextValue();
  if (!type || !DecodeInvokeResponse(decoder, *type, response)) return std::nullopt;
  return response.payload;
}

// Whether the server ends the connection within `timeout_ms` (reading and dropping what it sends).
bool EndedByServer(int fd, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// Announces a message of `size` bytes and sends all of it but the last byte; false when the server
// ends the connection first.
bool SendAllButLastByte(int fd, std::size_t size) {
  static const std::string block(1 << 20, 'x');
  std::string count;
  gob::AppendUint(count, size);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::send(fd, count.data(), count.size(), MSG_NOSIGNAL) <= 0) return false;
  for (std::size_t left = size - 1; left > 0;) {
    ssize_t n = ::send(fd, block.data(), std::min(left, block.size()), MSG_NOSIGNAL);
    if (n <= 0) return false;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

long OwnKiB(const char* field) { return load_test::StatusKiB(::getpid(), field); }

class ServedListener {
 public:
  explicit ServedListener(RpcServerLimits limits) : listener_(ListenLocalhost("0").value()) {
    if (::pipe2(log_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    base::SetLogFd(log_pipe_[1]);
    accepting_ = std::thread([this, limits] {
      AcceptRpcConnections(
          listener_,
          [](const RpcInvokeRequest& request, RpcInvokeResponse& out) {
            out.payload = request.payload;
          },
          limits);
    });
  }
  ~ServedListener() {
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    base::SetLogFd(STDERR_FILENO);
    ::close(listener_);
    ::close(log_pipe_[0]);
    ::close(log_pipe_[1]);
  }
  int port() const { return PortOf(listener_); }
  // What the server has logged so far (the pipe drops what does not fit).
  std::string Log() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(log_pipe_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int listener_;
  int log_pipe_[2];
  std::thread accepting_;
};

TEST(RpcListenerLimits, HostileClientsCannotTakeTheProcessPastItsMemory) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kMemoryVerdict = false;  // AddressSanitizer's quarantine holds freed memory
#else
  constexpr bool kMemoryVerdict = true;
#endif
  RpcServerLimits limits;
  limits.message_deadline = std::chrono::milliseconds(1000);
  ServedListener served(limits);
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
  const long start_peak = OwnKiB("VmHWM");
  const long start_rss = OwnKiB("VmRSS");
  ASSERT_GT(start_peak, 0);

  // Eight clients each send all but the last byte of a 31 MiB message, eight more of a message
  // just under the limit, and none of them ever finishes.
  std::vector<int> held;
  int admitted = 0;
  for (std::size_t size : {31u << 20, 6u << 20}) {
    for (int i = 0; i < 8; ++i) {
      int fd = Connect(served.port());
      ASSERT_GE(fd, 0);
      admitted += SendAllButLastByte(fd, size) ? 1 : 0;
      held.push_back(fd);
    }
  }
  const long grown_kib = OwnKiB("VmHWM") - start_peak;
  std::printf("rpc: peak resident memory grew by %ld KiB under %zu unfinished messages\n",
              grown_kib, held.size());
  // Two of the largest requests fit the budget at once; nothing else is held for the others.
  EXPECT_EQ(admitted, 2);
  if (kMemoryVerdict) {
    EXPECT_LT(grown_kib, 40 << 10);
  }

  // The unfinished messages run out of time, and what they held goes back to the system.
  for (int fd : held) {
    EXPECT_TRUE(EndedByServer(fd, 5000));
    ::close(fd);
  }
  if (kMemoryVerdict) {
    EXPECT_LT(OwnKiB("VmRSS") - start_rss, 8 << 10);
  }
  const std::string log = served.Log();
  EXPECT_NE(log.find("rpc: closing connection: gob: message of 32505856 bytes exceeds the limit of "
                     "6356992\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("rpc: closing connection: read: message not complete within 1000 ms\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("exceeds the memory left for messages in flight"), std::string::npos) << log;

  // The largest payload Lambda delivers still goes through afterwards.
  int fd = Connect(served.port());
  std::string payload(6u << 20, 'p');
  EXPECT_EQ(Invoke(fd, payload), payload);
  ::close(fd);
}

TEST(RpcListenerLimits, ClientsThatNeverTakeTheirRepliesAreLetGo) {
  RpcServerLimits limits;
  limits.message_deadline = std::chrono::milliseconds(500);
  ServedListener served(limits);
  // Two of the largest requests whose echoed replies are never read: far more than the sockets
  // hold, so the server is left with the replies and the requests' share of the budget.
  gob::Encoder encoder;
  std::string request;
  EncodeRequestHeader(encoder, {"Function.Invoke", 1}, request);
  RpcInvokeRequest big;
  big.payload.assign(6u << 20, 'p');
  EncodeInvokeRequest(encoder, big, request);
  std::vector<int> deaf;
  for (int i = 0; i < 2; ++i) {
    deaf.push_back(Connect(served.port()));
    base::WriteAll(deaf.back(), request);
  }
  // Their sockets are left alone (reading them would take the replies).
  const std::string let_go = "rpc: closing connection: write: reply not taken within 500 ms\n";
  std::string log;
  for (int i = 0; i < 100; ++i) {
    log += served.Log();
    std::size_t first = log.find(let_go);
    if (first != std::string::npos && log.find(let_go, first + 1) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::size_t first = log.find(let_go);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_TRUE(first != std::string::npos && log.find(let_go, first + 1) != std::string::npos);

  // The whole budget is free again for a client that reads.
  int fd = Connect(served.port());
  EXPECT_EQ(Invoke(fd, big.payload), big.payload);
  ::close(fd);
  for (int deaf_fd : deaf) ::close(deaf_fd);
}

TEST(RpcListenerLimits, ClosesConnectionsBeyondItsCapUntilOneEnds) {
  RpcServerLimits limits;
  limits.max_connections = 3;
  ServedListener served(limits);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(Connect(served.port()));
    EXPECT_EQ(Invoke(idle.back(), "hi"), "hi");
  }
  int extra = Connect(served.port());
  EXPECT_TRUE(EndedByServer(extra, 5000));
  ::close(extra);
  EXPECT_NE(served.Log().find("rpc: 3 connections open; closing new ones until one ends\n"),
            std::string::npos);

  // Once one of them ends, a new client is served (the slot frees when its thread is done).
  ::close(idle.back());
  idle.pop_back();
  std::optional<std::string> answer;
  for (int attempt = 0; attempt < 100 && !answer; ++attempt) {
    int fd = Connect(served.port());
    answer = Invoke(fd, "again");
    ::close(fd);
    if (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answer, "again");
  for (int fd : idle) ::close(fd);
}

TEST(RpcListener, RefusesBadPortsWithTheListenersWords) {
  struct Case {
    const char* port;
    const char* error;
  };
  for (const Case& c :
       {Case{"99999", "listen tcp: address 99999: invalid port"},
        Case{"-1", "listen tcp: address -1: invalid port"},
        Case{"no-such-service", "listen tcp: address tcp/no-such-service: unknown port"},
        Case{"1x", "listen tcp: address tcp/1x: unknown port"}}) {
    auto got = ListenLocalhost(c.port);
    ASSERT_FALSE(got) << c.port;
    EXPECT_EQ(got.error().message(), c.error);
  }

  int first = ListenLocalhost("0").value();
  int port = PortOf(first);
  auto again = ListenLocalhost(std::to_string(port));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  ::close(first);
}

TEST(RpcListener, ServesEachConnectionOnItsOwnThreadUntilAcceptFails) {
  int listener = ListenLocalhost("0").value();
  int port = PortOf(listener);
  int log_pipe[2];
  ASSERT_EQ(::pipe2(log_pipe, O_CLOEXEC), 0);
  base::SetLogFd(log_pipe[1]);
  std::thread accepting([&] {
    AcceptRpcConnections(listener, [](const RpcInvokeRequest& request, RpcInvokeResponse& out) {
      out.payload = request.payload;
    });
  });

  // A first client that connects and says nothing must not hold up a second one.
  int idle = Connect(port);
  int busy = Connect(port);
  ASSERT_GE(idle, 0);
  ASSERT_GE(busy, 0);
  gob::Encoder encoder;
  std::string out;
  EncodeRequestHeader(encoder, {"Function.Invoke", 9}, out);
  RpcInvokeRequest request;
  request.payload = "hello";
  EncodeInvokeRequest(encoder, request, out);
  base::WriteAll(busy, out);
  rpc_test::FdSource source(busy);
  gob::MessageReader messages(source);
  gob::Decoder decoder(messages);
  RpcResponseHeader header;
  ASSERT_TRUE(DecodeResponseHeader(decoder, decoder.NextValue().value(), header));
  EXPECT_EQ(header.seq, 9u);
  RpcInvokeResponse response;
  ASSERT_TRUE(DecodeInvokeResponse(decoder, decoder.NextValue().value(), response));
  EXPECT_EQ(response.payload, "hello");

  // A listener that stops accepting ends the loop with one log line naming the failure.
  ::shutdown(listener, SHUT_RDWR);
  accepting.join();
  base::SetLogFd(STDERR_FILENO);
  ::close(log_pipe[1]);
  char buf[512];
  ssize_t n = ::read(log_pipe[0], buf, sizeof buf);
  ASSERT_GT(n, 20);
  EXPECT_EQ(std::string(buf + 20, n - 20), "rpc.Serve: accept:accept tcp 127.0.0.1:" +
                                               std::to_string(port) + ": invalid argument\n");
  ::close(log_pipe[0]);
  ::close(idle);
  ::close(busy);
  ::close(listener);
}

}  // namespace
}  // namespace lambda
