// Raw HTTP over a loopback socket for tests that need exact bytes on the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace local_gateway_test {

class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads what arrives until the peer closes or nothing comes for `quiet_ms`.
  std::string ReadAll(int quiet_ms = 2000) {
    std::string out;
    while (ReadSome(out, quiet_ms)) {
    }
    return out;
  }

  // Reads one response (head, and a body by Content-Length).
  std::string ReadResponse(int timeout_ms = 5000) {
    std::string out = std::move(leftover_);
    leftover_.clear();
    for (;;) {
      size_t end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        size_t at = out.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(out.substr(at + 16));
        size_t total = end + 4 + length;
        if (out.starts_with("HTTP/1.1 100")) total = end + 4;
        if (out.size() >= total) {
          leftover_ = out.substr(total);
          out.resize(total);
          return out;
        }
      }
      if (!ReadSome(out, timeout_ms)) return out;
    }
  }

  // True when the peer has closed (reads end of file within `timeout_ms`).
  bool Closed(int timeout_ms = 2000) {
    std::string ignored;
    while (ReadSome(ignored, timeout_ms)) {
    }
    return eof_;
  }

 private:
  bool ReadSome(std::string& out, int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  std::string leftover_;
};

}  // namespace local_gateway_test
