#include "support/fake_pg_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

bool FakePgPeer::ReadFull(char* dst, size_t n) {
  while (n > 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t got = ::recv(fd_, dst, n, 0);
    if (got <= 0) return false;
    dst += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::string FakePgPeer::ReadStartupPacket() {
  char header[4];
  if (!ReadFull(header, 4)) return {};
  uint32_t length = (uint32_t{static_cast<uint8_t>(header[0])} << 24) |
                    (uint32_t{static_cast<uint8_t>(header[1])} << 16) |
                    (uint32_t{static_cast<uint8_t>(header[2])} << 8) |
                    uint32_t{static_cast<uint8_t>(header[3])};
  if (length < 4 || length > 100000) return {};
  std::string body(length - 4, '\0');
  if (!ReadFull(body.data(), body.size())) return {};
  return body;
}

std::string FakePgPeer::ReadMessage(char& type) {
  type = 0;
  char t;
  if (!ReadFull(&t, 1)) return {};
  std::string body = ReadStartupPacket();  // the same length-prefixed body after the type
  type = t;
  return body;
}

void FakePgPeer::Send(const std::string& bytes) {
  ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void FakePgPeer::WaitForClose() {
  char buf[256];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
  }
}

FakePgServer::FakePgServer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("fake server cannot listen");
  }
  socklen_t len = sizeof a;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakePgServer::~FakePgServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
}

int FakePgServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void FakePgServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    FakePgPeer peer(fd);
    script_(peer);
    ::close(fd);
  }
}

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string Be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

std::string BackendMsg(char type, const std::string& body) {
  return type + Be32(static_cast<uint32_t>(body.size() + 4)) + body;
}

std::string AuthMsg(int32_t code, const std::string& data) {
  return BackendMsg('R', Be32(static_cast<uint32_t>(code)) + data);
}

std::string ErrorMsg(const std::string& severity, const std::string& code,
                     const std::string& message) {
  std::string body;
  body += 'S' + severity + '\0';
  body += 'C' + code + '\0';
  body += 'M' + message + '\0';
  body += '\0';
  return BackendMsg('E', body);
}

std::string ReadyMsgs() {
  return BackendMsg('K', Be32(42) + Be32(7)) +
         BackendMsg('S', std::string("server_version\0"
                                     "15.0\0",
                                     20)) +
         BackendMsg('Z', "I");
}

}  // namespace testing_support
