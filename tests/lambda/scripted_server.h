// A loopback HTTP peer that answers each request with bytes a test scripts, however malformed:
// what no real Runtime API (nor cpp-httplib) would send. One connection at a time, on a thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lambda_test {

class ScriptedServer {
 public:
  // Writes the answer to one request (its head and body as received) to `send`; returns false to
  // close the connection afterwards.
  using Script = std::function<bool(const std::string& request,
                                    const std::function<void(std::string_view)>& send)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (thread_.joinable()) thread_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (true) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string buffer;
      bool open = true;
      while (open) {
        std::string request;
        if (!ReadRequest(fd, buffer, request)) break;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(request);
        }
        open = script_(request, [fd](std::string_view bytes) {
          while (!bytes.empty()) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
          }
        });
      }
      ::close(fd);
    }
  }

  // One request: the head, then a chunked body up to its last chunk (the client sends no others).
  static bool ReadRequest(int fd, std::string& buffer, std::string& request) {
    auto fill = [&] {
      char chunk[65536];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    end += 4;
    if (buffer.substr(0, end).find("Transfer-Encoding: chunked") != std::string::npos) {
      std::size_t last;
      while ((last = buffer.find("0\r\n\r\n", end)) == std::string::npos) {
        if (!fill()) return false;
      }
      end = last + 5;
    }
    request = buffer.substr(0, end);
    buffer.erase(0, end);
    return true;
  }

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace lambda_test
