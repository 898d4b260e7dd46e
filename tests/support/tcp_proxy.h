// A loopback TCP relay for tests: forwards every accepted connection to a target port and counts
// the connections, so that a test can see how many attempts a client made or cut connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class TcpProxy {
 public:
  // Listens on `listen_host` (an IPv4 address) at a free port; forwards to target_host:port.
  TcpProxy(const std::string& target_host, uint16_t target_port,
           const std::string& listen_host = "127.0.0.1");
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Cuts every relayed connection (both sides see the connection end).
  void CutAll();
  // Ends every relayed connection with a reset (an abortive close), so that the client's next
  // write fails at once with nothing sent; returns once they are all closed.
  void ResetAll();

 private:
  void AcceptLoop();
  void Relay(int client);

  std::string target_host_;
  uint16_t target_port_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A socket that listens and never accepts or answers: connects complete, reads time out.
class SilentListener {
 public:
  explicit SilentListener(const std::string& host = "127.0.0.1");
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A free loopback port with nothing listening on it (bound and released).
uint16_t ClosedPort();

}  // namespace testing_support
