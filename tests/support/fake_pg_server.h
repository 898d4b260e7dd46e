// A scripted stand-in for a PostgreSQL server, for what a real server never does (unexpected or
// malformed messages, bytes after the SSL answer, forged SCRAM signatures). Listens on loopback;
// each accepted connection runs the script on a thread of its own, one connection at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// The server's end of one connection.
class FakePgPeer {
 public:
  explicit FakePgPeer(int fd) : fd_(fd) {}

  // An untyped start-up packet (SSL request, startup message), length field excluded.
  std::string ReadStartupPacket();
  // A typed frontend message's body; `type` receives its type byte. Empty type on end of stream.
  std::string ReadMessage(char& type);
  void Send(const std::string& bytes);
  // Waits until the client closes its end (or 5 seconds pass).
  void WaitForClose();

 private:
  bool ReadFull(char* dst, size_t n);
  int fd_;
};

class FakePgServer {
 public:
  using Script = std::function<void(FakePgPeer&)>;

  explicit FakePgServer(Script script);
  ~FakePgServer();
  FakePgServer(const FakePgServer&) = delete;
  FakePgServer& operator=(const FakePgServer&) = delete;

  uint16_t port() const { return port_; }
  int connections() const;

 private:
  void AcceptLoop();

  Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  int connections_ = 0;
  bool stopping_ = false;
  std::thread acceptor_;
};

// Protocol bytes for scripts.
std::string Be32(uint32_t v);
std::string Be16(uint16_t v);
// A backend message: type, length, body.
std::string BackendMsg(char type, const std::string& body);
// AuthenticationXXX with `code` and `data`.
std::string AuthMsg(int32_t code, const std::string& data = "");
// ErrorResponse with severity, SQLSTATE and message.
std::string ErrorMsg(const std::string& severity, const std::string& code,
                     const std::string& message);
// The messages of a successful start-up after authentication: key data, one parameter, ready.
std::string ReadyMsgs();

}  // namespace testing_support
