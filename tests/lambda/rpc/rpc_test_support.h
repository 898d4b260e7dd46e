// Helpers shared by the gob and RPC tests: bytes from hex, gob messages, and a socket pair.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "lambda/rpc/gob_wire.h"

namespace lambda::rpc_test {

// Bytes from hex digits; spaces are ignored, so golden bytes can be grouped as they are read.
inline std::string Hex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("not hex");
    int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex");
  return out;
}

// One gob message: its byte count, then `body`.
inline std::string Msg(std::string_view body) {
  std::string out;
  gob::AppendUint(out, body.size());
  out.append(body);
  return out;
}

// A counted string, as gob sends strings, []byte and names.
inline std::string Str(std::string_view text) {
  std::string out;
  gob::AppendBytes(out, text);
  return out;
}

// A gob ByteSource over a file descriptor.
class FdSource : public gob::ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(char* buf, std::size_t size) override {
    ssize_t n;
    do {
      n = ::read(fd_, buf, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Fail("read failed");
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

// A connected pair of stream sockets, closed when the pair goes away.
struct SocketPair {
  int client = -1;
  int server = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair");
    }
    client = fds[0];
    server = fds[1];
  }
  ~SocketPair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
};

}  // namespace lambda::rpc_test
