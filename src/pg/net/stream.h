// The byte stream under a connection: a non-blocking TCP or Unix-domain socket, optionally wrapped
// in TLS, whose reads, writes and connect honour one deadline.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pg/net/tls_config.h"
#include "pg/wire/message_reader.h"

namespace pg {

using Clock = std::chrono::steady_clock;
// No value: no deadline.
using Deadline = std::optional<Clock::time_point>;

// Kind names of stream errors. A timeout's text reads "timeout: " followed by the failed
// operation, as in "timeout: read tcp 127.0.0.1:5432: i/o timeout".
inline constexpr base::ErrorKind kTimeoutKind = "timeout";
inline constexpr base::ErrorKind kNetworkKind = "network";

// Whether `error` is a stream error of the deadline.
bool IsTimeout(const base::Error& error);

class Stream final : public ByteSource {
 public:
  Stream() = default;
  ~Stream() override;
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Connects to `address` before `deadline`. `label` names the peer in error texts, such as
  // "tcp 127.0.0.1:5432" or "unix /run/postgresql/.s.PGSQL.5432". TCP sockets get no-delay and
  // keep-alive probes every 5 minutes. Failures read "dial <label>: <reason>".
  static base::Result<Stream> Dial(const sockaddr* address, socklen_t length, std::string label,
                                   Deadline deadline);

  void set_deadline(Deadline deadline) { deadline_ = deadline; }
  Deadline deadline() const { return deadline_; }

  // Reads what is available (at least one byte), waiting until the deadline. The end of the
  // stream is the error "unexpected EOF".
  base::Result<size_t> Read(char* dst, size_t cap) override;
  // Writes all of `data`. On failure `written`, when given, tells how many bytes went out first.
  base::Status Write(std::string_view data, size_t* written = nullptr);

  // Reads exactly one byte from the socket, buffering nothing after it (the answer to the SSL
  // request).
  base::Result<char> ReadByte();
  // Whether unread bytes are already waiting in the socket; does not wait.
  bool HasUnreadBytes() const;

  // Runs the TLS client handshake over the socket with `session` (from TlsClientConfig) before the
  // deadline; afterwards reads and writes go through TLS. Failures carry OpenSSL's reason, with
  // the certificate verification result when that failed.
  base::Status StartTls(SslPtr session);

  bool is_open() const { return fd_ >= 0; }
  bool is_tls() const { return ssl_ != nullptr; }
  const std::string& label() const { return label_; }

  // Closes the socket (TLS without waiting for the peer's close). Idempotent.
  void Close();

 private:
  Stream(int fd, std::string label) : fd_(fd), label_(std::move(label)) {}

  // Reads from the socket itself, below any TLS.
  base::Result<size_t> ReadPlain(char* dst, size_t cap);
  // Waits for `events` on the socket until the deadline; `op` names the operation for errors.
  base::Status Wait(short events, std::string_view op) const;
  base::Error OsError(std::string_view op, int err) const;
  base::Error TimeoutError(std::string_view op) const;
  // After a TLS call failed with SSL_get_error code `code`: waits for the socket state it wants,
  // or returns the failure.
  base::Status AwaitTls(int code, std::string_view op) const;
  // The error of a failed TLS call whose SSL_get_error code is `code`.
  base::Error TlsError(std::string_view op, int code) const;

  int fd_ = -1;
  std::string label_;
  SslPtr ssl_;
  Deadline deadline_;
};

}  // namespace pg
