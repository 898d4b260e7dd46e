// The legacy RPC listener: localhost port parsing and its errors, a thread per connection, and
// the accept failure that ends serving.
#include "lambda/rpc_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/log.h"
#include "lambda/rpc_test_support.h"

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
