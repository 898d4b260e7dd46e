#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace testing_support {
namespace {

sockaddr_in Address(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    throw std::runtime_error("bad IPv4 address " + host);
  }
  return a;
}

// A listening socket on host at a free port; returns the descriptor and sets `port`.
int Listen(const std::string& host, uint16_t& port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Address(host, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, backlog) != 0) {
    throw std::runtime_error("cannot listen on " + host);
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

TcpProxy::TcpProxy(const std::string& target_host, uint16_t target_port,
                   const std::string& listen_host)
    : target_host_(target_host), target_port_(target_port) {
  listener_ = Listen(listen_host, port_, 64);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpProxy::~TcpProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  CutAll();
  for (std::thread& t : threads_) t.join();
  ::close(listener_);
}

void TcpProxy::CutAll() {
  std::lock_guard lock(mu_);
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

void TcpProxy::ResetAll() {
  {
    std::lock_guard lock(mu_);
    // open_fds_ holds (client, server) pairs. Linger 0 makes the relay's close of the client
    // socket a reset; shutting the server side down ends the relay.
    linger abort{1, 0};
    for (size_t i = 0; i + 1 < open_fds_.size(); i += 2) {
      ::setsockopt(open_fds_[i], SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::shutdown(open_fds_[i + 1], SHUT_RDWR);
    }
  }
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu_);
      if (open_fds_.empty()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TcpProxy::AcceptLoop() {
  for (;;) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    ++connections_;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, client] { Relay(client); });
  }
}

void TcpProxy::Relay(int client) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Address(target_host_, target_port_);
  if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(server);
    ::close(client);
    return;
  }
  {
    std::lock_guard lock(mu_);
    open_fds_.push_back(client);
    open_fds_.push_back(server);
  }
  char buf[16384];
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  for (bool open = true; open;) {
    if (::poll(fds, 2, 200) < 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(fds[1 - i].fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          open = false;
          break;
        }
        off += w;
      }
    }
    if (stopping_) open = false;
  }
  {
    std::lock_guard lock(mu_);
    std::erase(open_fds_, client);
    std::erase(open_fds_, server);
  }
  ::close(client);
  ::close(server);
}

SilentListener::SilentListener(const std::string& host) { fd_ = Listen(host, port_, 16); }

SilentListener::~SilentListener() { ::close(fd_); }

uint16_t ClosedPort() {
  uint16_t port = 0;
  int fd = Listen("127.0.0.1", port, 1);
  ::close(fd);
  return port;
}

}  // namespace testing_support
