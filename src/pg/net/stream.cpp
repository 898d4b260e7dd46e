/*
 * Implements Stream as a non-blocking socket opened by Dial and optionally wrapped in TLS by
 * StartTls. Reads, writes, connect and the handshake each loop on a non-blocking call, and when it
 * would block they wait in Wait, which polls until deadline_. Wait reads deadline_ afresh on each
 * pass, so set_deadline between calls takes effect at the next wait. TLS calls go through
 * AwaitTls, which turns want-read and want-write into a wait and any other code into TlsError.
 * Errors name the operation and label_; only deadline expiry has kind kTimeoutKind.
 */
#include "pg/net/stream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/errno_text.h"
#include "pg/net/openssl_error.h"

namespace pg {
namespace {

// Used both as the idle time before the first probe and as the interval between probes.
constexpr int kKeepAliveSeconds = 5 * 60;

// OpenSSL writes to the socket with write(2), which raises SIGPIPE when the peer has gone. Blocks
// the signal on this thread for the duration and discards one raised meanwhile, so a vanished
// server is an error value rather than the end of the process.
class SigpipeBlock {
 public:
  // Records whether SIGPIPE was already pending before blocking it, so the destructor consumes
  // only a SIGPIPE raised while blocked and leaves an earlier one for the old mask.
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    // A zero timeout makes sigtimedwait take the pending signal without waiting; it is retried
    // only on EINTR.
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    // The mask is restored only after the pending SIGPIPE is consumed, because unblocking it first
    // would deliver it, and by default that ends the process.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

void SetTcpOptions(int fd) {
  int on = 1;
  int idle = kKeepAliveSeconds;
  // TCP_NODELAY sends small protocol messages at once instead of holding them back to coalesce.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

}  // namespace

bool IsTimeout(const base::Error& error) { return error.kind() == kTimeoutKind; }

Stream::~Stream() { Close(); }

// The source is left with fd -1 and a null session, so its destructor closes nothing.
Stream::Stream(Stream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      label_(std::move(other.label_)),
      ssl_(std::move(other.ssl_)),
      deadline_(other.deadline_) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // Releases this stream's own socket and session before taking over the other's.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    label_ = std::move(other.label_);
    ssl_ = std::move(other.ssl_);
    deadline_ = other.deadline_;
  }
  return *this;
}

void Stream::Close() {
  if (ssl_) {
    // Tell the server the TLS session ends, without waiting for its answer.
    if (fd_ >= 0) {
      // SSL_shutdown writes close_notify to a peer that may already be gone, hence the SIGPIPE
      // block; with no socket nothing is sent.
      SigpipeBlock block;
      SSL_shutdown(ssl_.get());
    }
    ssl_.reset();
    // Leaves no shutdown failure in the thread's error queue to be mistaken for a later call's
    // error.
    ERR_clear_error();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

base::Error Stream::OsError(std::string_view op, int err) const {
  std::string text(op);
  text.append(" ").append(label_).append(": ").append(base::ErrnoText(err));
  return base::Error(std::move(text), kNetworkKind);
}

base::Error Stream::TimeoutError(std::string_view op) const {
  std::string text = "timeout: ";
  text.append(op).append(" ").append(label_).append(": i/o timeout");
  return base::Error(std::move(text), kTimeoutKind);
}

// With no deadline poll gets -1 and waits indefinitely. A poll result above zero, including
// POLLERR or POLLHUP, returns success, and the caller's retried call then reports the socket's
// error. For example, 2.3 ms left rounds up to a 3 ms timeout.
base::Status Stream::Wait(short events, std::string_view op) const {
  for (;;) {
    int timeout_ms = -1;
    if (deadline_) {
      auto left = *deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) return std::unexpected(TimeoutError(op));
      // Round up so that a wait never ends just before the deadline and spins.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return {};
    // A poll that ends early is retried with the time recomputed; only a deadline that has really
    // passed is a timeout.
    if (n == 0) {
      if (deadline_ && Clock::now() >= *deadline_) return std::unexpected(TimeoutError(op));
      continue;
    }
    if (errno != EINTR) return std::unexpected(OsError(op, errno));
  }
}

// The Stream is built before fd is checked, so every early return closes the socket through its
// destructor and every error carries the label.
base::Result<Stream> Stream::Dial(const sockaddr* address, socklen_t length, std::string label,
                                  Deadline deadline) {
  // SOCK_NONBLOCK makes connect return EINPROGRESS, so Wait can bound it by the deadline.
  int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  Stream stream(fd, std::move(label));
  stream.deadline_ = deadline;
  if (fd < 0) return std::unexpected(stream.OsError("dial", errno));
  // Unix-domain sockets get no TCP options.
  if (address->sa_family == AF_INET || address->sa_family == AF_INET6) SetTcpOptions(fd);
  if (deadline && Clock::now() >= *deadline) return std::unexpected(stream.TimeoutError("dial"));
  int rc;
  do {
    rc = ::connect(fd, address, length);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Completion shows as writability, and the outcome of the connect is then read from SO_ERROR.
    if (errno != EINPROGRESS) return std::unexpected(stream.OsError("dial", errno));
    POSTS_TRY(stream.Wait(POLLOUT, "dial"));
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err != 0) return std::unexpected(stream.OsError("dial", err));
  }
  return stream;
}

// The error queue is cleared before each SSL_read so that SSL_get_error judges this call alone.
// cap is clamped to INT32_MAX because SSL_read takes an int.
base::Result<size_t> Stream::Read(char* dst, size_t cap) {
  if (fd_ < 0) return base::Fail("read on closed connection", kNetworkKind);
  if (ssl_) {
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl_.get(), dst, static_cast<int>(std::min<size_t>(cap, INT32_MAX)));
      if (n > 0) return static_cast<size_t>(n);
      POSTS_TRY(AwaitTls(SSL_get_error(ssl_.get(), n), "read"));
    }
  }
  return ReadPlain(dst, cap);
}

base::Result<size_t> Stream::ReadPlain(char* dst, size_t cap) {
  for (;;) {
    ssize_t n = ::recv(fd_, dst, cap, 0);
    if (n > 0) return static_cast<size_t>(n);
    // A peer that closed yields an error, so Read never returns 0.
    if (n == 0) return base::Fail("unexpected EOF", kNetworkKind);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      POSTS_TRY(Wait(POLLIN, "read"));
    } else if (errno != EINTR) {
      return std::unexpected(OsError("read", errno));
    }
  }
}

// written is zeroed first so that a failure before any send reports 0. The count lambda reports
// total minus what remains: 100 bytes with 60 sent and then a timeout gives *written = 60.
base::Status Stream::Write(std::string_view data, size_t* written) {
  if (written != nullptr) *written = 0;
  if (fd_ < 0) return base::Fail("write on closed connection", kNetworkKind);
  const size_t total = data.size();
  auto count = [&] {
    if (written != nullptr) *written = total - data.size();
  };
  while (!data.empty()) {
    if (ssl_) {
      SigpipeBlock block;
      ERR_clear_error();
      int n = SSL_write(ssl_.get(), data.data(),
                        static_cast<int>(std::min<size_t>(data.size(), INT32_MAX)));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (auto waited = AwaitTls(SSL_get_error(ssl_.get(), n), "write"); !waited) {
        count();
        return waited;
      }
      continue;
    }
    // MSG_NOSIGNAL keeps send from raising SIGPIPE, so the plain path needs no SigpipeBlock.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto waited = Wait(POLLOUT, "write"); !waited) {
        count();
        return waited;
      }
    } else if (errno != EINTR) {
      count();
      return std::unexpected(OsError("write", errno));
    }
  }
  return {};
}

// Goes below TLS with a capacity of 1, so bytes after this one stay in the socket for whoever
// reads next.
base::Result<char> Stream::ReadByte() {
  char c = 0;
  POSTS_TRY(ReadPlain(&c, 1));
  return c;
}

// MSG_PEEK leaves the byte in place and MSG_DONTWAIT never blocks. The result is false on EOF, on
// an error or when nothing is queued.
bool Stream::HasUnreadBytes() const {
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// If SSL_set_fd fails, the stream stays plain and the session is freed with the local pointer.
// ssl_ is set before the loop because AwaitTls and TlsError read it.
base::Status Stream::StartTls(SslPtr session) {
  if (SSL_set_fd(session.get(), fd_) != 1) {
    return base::Fail("tls: " + OpenSslErrorText(), kNetworkKind);
  }
  ssl_ = std::move(session);
  for (;;) {
    int rc;
    int code;
    {
      SigpipeBlock block;
      ERR_clear_error();
      rc = SSL_connect(ssl_.get());
      // The code is taken right after SSL_connect, before anything else can touch the error queue.
      code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
    }
    if (rc == 1) return {};
    if (base::Status waited = AwaitTls(code, "tls handshake"); !waited) {
      ssl_.reset();  // no close_notify over a session that never started
      return waited;
    }
  }
}

base::Status Stream::AwaitTls(int code, std::string_view op) const {
  if (code == SSL_ERROR_WANT_READ) return Wait(POLLIN, op);
  if (code == SSL_ERROR_WANT_WRITE) return Wait(POLLOUT, op);
  return std::unexpected(TlsError(op, code));
}

// A close_notify from the peer (ZERO_RETURN) and a connection that ends without one (SYSCALL with
// errno 0) both read "unexpected EOF", like a plain EOF.
base::Error Stream::TlsError(std::string_view op, int code) const {
  if (code == SSL_ERROR_ZERO_RETURN) return base::Error("unexpected EOF", kNetworkKind);
  if (code == SSL_ERROR_SYSCALL) {
    // errno is saved before ERR_clear_error runs.
    int err = errno;
    ERR_clear_error();
    if (err == 0) return base::Error("unexpected EOF", kNetworkKind);
    return OsError(op, err);
  }
  std::string text(op);
  text.append(" ").append(label_).append(": ");
  long verify = SSL_get_verify_result(ssl_.get());
  unsigned long last = ERR_peek_last_error();
  // The verify result is reported only when the handshake failed on verification itself. An
  // example text is "tls handshake <label>: certificate verify failed: certificate has expired".
  if (verify != X509_V_OK && ERR_GET_REASON(last) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    ERR_clear_error();
    text.append("certificate verify failed: ").append(X509_verify_cert_error_string(verify));
  } else {
    text.append(OpenSslErrorText());
  }
  return base::Error(std::move(text), kNetworkKind);
}

}  // namespace pg
