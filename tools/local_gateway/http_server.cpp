/*
 * Serves HTTP/1.1 with one accept thread and one thread per connection. The accept loop hands each
 * socket to Serve, which loops over requests: a Reader buffers input under per-wait and
 * per-request time limits, ReadRequest parses the head and body into a Parsed outcome, and the
 * handler or the refusal callback produces the response that WriteResponse sends through SendAll.
 * The connections list, active_, stopping_ and slot_free_ are shared under mu_, while each
 * Connection's two atomics are written by its own thread and read by the accept thread when it
 * must pick a connection to close for room. Listen must succeed before Start, and Stop shuts
 * sockets down, then joins the accept thread before the connection threads.
 */
#include "local_gateway/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/ascii.h"
#include "base/errno_text.h"
#include "base/http.h"
#include "base/trim.h"

namespace local_gateway {
namespace {

// Whether the comma-separated list `value` holds `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    // Each piece is trimmed before comparing, so for value "Upgrade, close" and token "close" the
    // first piece "Upgrade" fails, the prefix up to the comma is removed, and " close" trims to a
    // match.
    size_t comma = value.find(',');
    if (base::EqualsIgnoreCase(base::TrimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A field value holds visible characters, spaces, tabs and bytes from 0x80 up (RFC 9110, section
// 5.5). A CR, NUL or other control byte would let a client smuggle a line break or a terminator
// into what the function sees as one value, so such a request is refused rather than repaired.
bool IsFieldValue(std::string_view value) {
  for (char c : value) {
    // The cast makes bytes from 0x80 up compare as large values rather than negative ones, so they
    // pass.
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// kTooLong comes only from Line; kClosed covers both the peer closing and socket errors.
enum class ReadStatus { kOk, kClosed, kTimeout, kTooLong };

// Steady-clock time, so wall-clock changes do not move deadlines; callers use 0 to mean "not set".
std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Buffered reads from a socket with a time limit for each wait, and optionally one for a whole
// request.
class Reader {
 public:
  // `request_since` is set to the arrival time of a request's first byte.
  Reader(int fd, std::atomic<std::int64_t>& request_since)
      : fd_(fd), request_since_(request_since) {}

  // The next request must be complete within `timeout_ms` (-1: no limit) of its first byte: of now
  // when bytes of it are already buffered.
  void BeginRequest(int timeout_ms) {
    awaiting_ = true;
    request_timeout_ms_ = timeout_ms;
    deadline_ns_ = 0;
    request_since_.store(0);
    // Pipelined bytes of the next request already sitting in the buffer start its clock now, since
    // no further read will report their arrival.
    if (pos_ < buf_.size()) RequestArrived();
  }
  // The request is in: no deadline while it is handled.
  void EndRequest() {
    awaiting_ = false;
    deadline_ns_ = 0;
    request_since_.store(0);
  }

  // One line without its line end (LF or CRLF), at most `max` bytes.
  ReadStatus Line(std::string& line, std::size_t max, int timeout_ms) {
    line.clear();
    for (;;) {
      size_t lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        line.assign(buf_, pos_, lf - pos_);
        pos_ = lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The limit is checked after dropping the CR, so a line of exactly `max` bytes ending in
        // CRLF is accepted.
        return line.size() > max ? ReadStatus::kTooLong : ReadStatus::kOk;
      }
      // Without an LF yet, more than max+1 buffered bytes cannot become a valid line even if the
      // last one is a CR: with max 4, "abcd\r" (5 bytes) may still end well, "abcde\r" (6) cannot.
      if (buf_.size() - pos_ > max + 1) return ReadStatus::kTooLong;
      if (ReadStatus s = Fill(timeout_ms); s != ReadStatus::kOk) return s;
    }
  }

  // Appends exactly `n` bytes to `out`.
  ReadStatus Exact(std::size_t n, std::string& out, int timeout_ms) {
    while (n > 0) {
      // Buffered bytes are used first; the socket is read only when the buffer is exhausted.
      if (pos_ == buf_.size()) {
        if (ReadStatus s = Fill(timeout_ms); s != ReadStatus::kOk) return s;
      }
      size_t take = std::min(n, buf_.size() - pos_);
      out.append(buf_, pos_, take);
      pos_ += take;
      n -= take;
    }
    return ReadStatus::kOk;
  }

  // Drops what is buffered.
  void Drain() {
    buf_.clear();
    pos_ = 0;
  }

 private:
  ReadStatus Fill(int timeout_ms) {
    // A fully consumed buffer is reset; a partly consumed one is compacted only after 64 KiB have
    // been consumed, so unread bytes are kept while the string does not grow without bound.
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > (64 << 10)) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      int wait_ms = timeout_ms;
      if (deadline_ns_ != 0) {
        std::int64_t left_ns = deadline_ns_ - SteadyNanos();
        if (left_ns <= 0) return ReadStatus::kTimeout;
        // Adding 1 ms rounds up so poll does not wake just before the deadline; the cap keeps the
        // value within an int.
        int left_ms = static_cast<int>(std::min<std::int64_t>(left_ns / 1'000'000 + 1, 1 << 30));
        wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
      }
      int r = ::poll(&p, 1, wait_ms);
      if (r < 0 && errno == EINTR) continue;
      // When the wait was shortened by the request deadline, the loop goes back so the deadline
      // check above returns kTimeout once it has passed.
      if (r == 0 && deadline_ns_ != 0 && wait_ms != timeout_ms) continue;  // the deadline decides
      if (r == 0) return ReadStatus::kTimeout;
      if (r < 0) return ReadStatus::kClosed;
      break;
    }
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // recv returning 0 means the peer closed; together with errors it ends the connection.
      if (n <= 0) return ReadStatus::kClosed;
      // Acknowledge at once: a client that writes a request in pieces (headers, then chunks)
      // would otherwise wait for the delayed acknowledgement before sending each next piece.
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      buf_.append(chunk, static_cast<size_t>(n));
      // The first bytes after BeginRequest start the whole-request clock.
      if (awaiting_) RequestArrived();
      return ReadStatus::kOk;
    }
  }

  void RequestArrived() {
    awaiting_ = false;
    std::int64_t now = SteadyNanos();
    request_since_.store(now);
    if (request_timeout_ms_ >= 0) {
      deadline_ns_ = now + std::int64_t{request_timeout_ms_} * 1'000'000;
      // A computed deadline of exactly 0 is moved to 1 because 0 means no deadline.
      if (deadline_ns_ == 0) deadline_ns_ = 1;
    }
  }

  int fd_;
  std::atomic<std::int64_t>& request_since_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool awaiting_ = false;  // between BeginRequest and the request's first byte
  int request_timeout_ms_ = -1;
  std::int64_t deadline_ns_ = 0;  // 0: none
};

// Writes all of `data` within `timeout_ms` (-1: no limit), so that a client that does not read
// cannot hold its connection's thread for good.
bool SendAll(int fd, std::string_view data, int timeout_ms) {
  const std::int64_t deadline_ns = SteadyNanos() + std::int64_t{timeout_ms} * 1'000'000;
  while (!data.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and MSG_DONTWAIT turns a full send
    // buffer into EAGAIN so the wait goes through poll with the remaining time.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int wait_ms = -1;
      if (timeout_ms >= 0) {
        std::int64_t left_ns = deadline_ns - SteadyNanos();
        if (left_ns <= 0) return false;
        wait_ms = static_cast<int>(std::min<std::int64_t>(left_ns / 1'000'000 + 1, 1 << 30));
      }
      pollfd p{fd, POLLOUT, 0};
      // A poll timeout falls through to `continue`; the next pass either sends or finds the
      // deadline passed.
      if (int r = ::poll(&p, 1, wait_ms); r < 0 && errno != EINTR) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void AppendHttpDate(std::string& out) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  out.append(buf, n);
}

std::string PeerAddress(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  // Families other than IPv4 and IPv6 leave the zeroed buffer, giving an empty address.
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  }
  return text;
}

// Outcome of reading one request: kOk, or a status to refuse it with, or a silent close.
struct Parsed {
  int refuse_status = 0;  // non-zero: answer with this status (and close unless body_read)
  std::string reason;
  bool close_silently = false;
  bool body_read = false;  // an oversized body was read and dropped; the connection is usable
};

Parsed Refuse(int status, std::string reason) { return Parsed{status, std::move(reason), false}; }
Parsed Silent() { return Parsed{0, {}, true}; }
// body_read lets Serve answer the 413 and keep the connection, because the whole body has been
// consumed.
Parsed TooLargeButRead() { return Parsed{413, "Payload Too Large", false, true}; }

// Reads and drops `n` bytes.
ReadStatus Skip(Reader& in, std::size_t n, int timeout_ms) {
  std::string scratch;
  while (n > 0) {
    // Dropping in pieces of at most 64 KiB keeps the scratch string bounded however large `n` is.
    std::size_t part = std::min<std::size_t>(n, 1 << 16);
    scratch.clear();
    if (ReadStatus s = in.Exact(part, scratch, timeout_ms); s != ReadStatus::kOk) return s;
    n -= part;
  }
  return ReadStatus::kOk;
}

Parsed ReadFields(Reader& in, HttpFields& fields, std::size_t& budget, int timeout_ms) {
  std::string line;
  for (;;) {
    ReadStatus s = in.Line(line, budget, timeout_ms);
    if (s == ReadStatus::kTooLong) return Refuse(431, "Request Header Fields Too Large");
    if (s != ReadStatus::kOk) return Silent();
    // Each field line is charged with its CRLF, and min keeps the budget from wrapping below zero.
    budget -= std::min(budget, line.size() + 2);
    // The blank line ends the head; an empty Parsed means success.
    if (line.empty()) return {};
    if (line.front() == ' ' || line.front() == '\t') {
      return Refuse(400, "obsolete line folding is not accepted");
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || !base::IsHttpToken(std::string_view(line).substr(0, colon))) {
      return Refuse(400, "malformed header field");
    }
    std::string_view value = base::TrimBlanks(std::string_view(line).substr(colon + 1));
    if (!IsFieldValue(value)) return Refuse(400, "control character in header field value");
    fields.push_back({line.substr(0, colon), std::string(value)});
    // A field that uses up the last of the budget is refused at once: a budget of 10 and the line
    // "A: bcdefgh" (10 + 2 bytes) leave 0, giving 431.
    if (budget == 0) return Refuse(431, "Request Header Fields Too Large");
  }
}

Parsed ReadChunkedBody(Reader& in, ServerRequest& req, const HttpServerLimits& limits,
                       std::size_t& budget) {
  std::string line;
  bool oversized = false;
  std::size_t dropped = 0;
  for (;;) {
    ReadStatus s = in.Line(line, 4096, limits.read_timeout_ms);
    if (s == ReadStatus::kTooLong) return Refuse(400, "malformed chunk size");
    if (s != ReadStatus::kOk) return Silent();
    // Chunk extensions after ';' are ignored.
    std::string_view size_text = base::TrimBlanks(std::string_view(line).substr(0, line.find(';')));
    // At most 15 hex digits means at most 60 bits, so `size * 16` cannot overflow a 64-bit size_t;
    // "1A" becomes 26.
    if (size_text.empty() || size_text.size() > 15) return Refuse(400, "malformed chunk size");
    std::size_t size = 0;
    for (char c : size_text) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return Refuse(400, "malformed chunk size");
      size = size * 16 + static_cast<std::size_t>(d);
    }
    if (size == 0) {
      // Trailers share what is left of the header budget with the request line and fields.
      Parsed p = ReadFields(in, req.trailers, budget, limits.read_timeout_ms);
      if (p.refuse_status == 0 && !p.close_silently && oversized) return TooLargeButRead();
      return p;
    }
    if (req.body.size() + size > limits.max_body) {
      // Beyond the draining limit the server refuses at once and closes; below it, the body
      // switches to being read and dropped.
      if (req.body.size() + size > limits.max_drained_body) return Refuse(413, "Payload Too Large");
      oversized = true;
    }
    if (oversized) {
      // Once oversized, every later chunk is dropped; bytes already kept in req.body stay there,
      // and only dropped bytes count toward this limit.
      dropped += size;
      if (dropped > limits.max_drained_body) return Refuse(413, "Payload Too Large");
      if (Skip(in, size, limits.read_timeout_ms) != ReadStatus::kOk) return Silent();
    } else if (in.Exact(size, req.body, limits.read_timeout_ms) != ReadStatus::kOk) {
      return Silent();
    }
    // With max 0, only an empty line (LF or CRLF) after the chunk data is accepted; anything else
    // gives kTooLong.
    s = in.Line(line, 0, limits.read_timeout_ms);
    if (s == ReadStatus::kTooLong) return Refuse(400, "malformed chunk");
    if (s != ReadStatus::kOk) return Silent();
  }
}

// Reads one request. `version_ok` etc. are checked here; the caller decides keep-alive.
Parsed ReadRequest(Reader& in, int fd, ServerRequest& req, const HttpServerLimits& limits) {
  std::size_t budget = limits.max_header_bytes;
  std::string line;
  // Empty lines before a request are tolerated (RFC 9112, section 2.2).
  for (int i = 0;; ++i) {
    // Only the first read waits the idle timeout, since a kept-alive connection may sit idle
    // between requests; later lines are part of a request already begun.
    ReadStatus s = in.Line(line, budget, i == 0 ? limits.idle_timeout_ms : limits.read_timeout_ms);
    if (s == ReadStatus::kTooLong) return Refuse(414, "URI Too Long");
    if (s != ReadStatus::kOk) return Silent();
    if (!line.empty()) break;
    // Blank lines read at i = 0 through 8 are skipped; a tenth one closes the connection.
    if (i > 8) return Silent();
  }
  budget -= std::min(budget, line.size());
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are required: "GET / HTTP/1.1" gives method "GET", target "/" and version
  // "HTTP/1.1".
  if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) {
    return Refuse(400, "malformed request line");
  }
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  if (!base::IsHttpToken(req.method) || req.target.empty()) {
    return Refuse(400, "malformed request line");
  }
  for (char c : req.target) {
    // This rejects controls and DEL; spaces cannot reach here because of the split above.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return Refuse(400, "malformed request target");
    }
  }
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
    // A well-formed but unknown HTTP version gets 505; anything else in that position is a
    // malformed line.
    return req.version.starts_with("HTTP/") ? Refuse(505, "HTTP Version Not Supported")
                                            : Refuse(400, "malformed request line");
  }
  if (Parsed p = ReadFields(in, req.headers, budget, limits.read_timeout_ms);
      p.refuse_status != 0 || p.close_silently) {
    return p;
  }

  // Framing: chunked or Content-Length; both at once is a smuggling risk and refused.
  bool chunked = false;
  bool has_length = false;
  std::size_t length = 0;
  for (const HttpField& f : req.headers) {
    if (base::EqualsIgnoreCase(f.name, "Transfer-Encoding")) {
      // Only a single Transfer-Encoding field saying exactly "chunked" is accepted; a coding list
      // such as "gzip, chunked" or a repeated field gets 501.
      if (!base::EqualsIgnoreCase(base::TrimBlanks(f.value), "chunked") || chunked) {
        return Refuse(501, "only the chunked transfer coding is supported");
      }
      chunked = true;
    } else if (base::EqualsIgnoreCase(f.name, "Content-Length")) {
      std::string_view v = base::TrimBlanks(f.value);
      // At most 18 digits keeps `n * 10` below the range of a 64-bit size_t.
      if (v.empty() || v.size() > 18) return Refuse(400, "malformed Content-Length");
      std::size_t n = 0;
      for (char c : v) {
        if (c < '0' || c > '9') return Refuse(400, "malformed Content-Length");
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      // Repeated Content-Length fields are accepted only when they agree.
      if (has_length && n != length) return Refuse(400, "conflicting Content-Length");
      has_length = true;
      length = n;
    }
  }
  if (chunked && has_length) return Refuse(400, "both Content-Length and Transfer-Encoding");
  // Only a declared length can be judged here; a chunked body is judged chunk by chunk in
  // ReadChunkedBody.
  bool drop_body = has_length && length > limits.max_body;
  // When max_drained_body is not above max_body, every oversized length also exceeds it, so the
  // 413 is sent before any body is read.
  if (drop_body && length > limits.max_drained_body) return Refuse(413, "Payload Too Large");
  bool has_body = chunked || length > 0;

  if (const std::string* expect = FindField(req.headers, "Expect")) {
    if (!base::EqualsIgnoreCase(*expect, "100-continue")) return Refuse(417, "Expectation Failed");
    // The interim answer goes only to HTTP/1.1 clients that will send a body, and only after the
    // size checks above, so a client waiting for it can receive a final refusal instead.
    if (has_body && req.version == "HTTP/1.1" &&
        !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", limits.response_timeout_ms)) {
      return Silent();
    }
  }
  if (chunked) return ReadChunkedBody(in, req, limits, budget);
  if (drop_body) {
    if (Skip(in, length, limits.read_timeout_ms) != ReadStatus::kOk) return Silent();
    return TooLargeButRead();
  }
  if (length > 0) {
    req.body.reserve(length);
    if (in.Exact(length, req.body, limits.read_timeout_ms) != ReadStatus::kOk) return Silent();
  }
  return {};
}

bool WantsKeepAlive(const ServerRequest& req) {
  const std::string* conn = FindField(req.headers, "Connection");
  // HTTP/1.0 stays open only on an explicit keep-alive and HTTP/1.1 unless told to close; only the
  // first Connection field is consulted.
  if (req.version == "HTTP/1.0") return conn != nullptr && HasToken(*conn, "keep-alive");
  return conn == nullptr || !HasToken(*conn, "close");
}

bool WriteResponse(int fd, const ServerResponse& res, bool head, bool keep_alive, int timeout_ms) {
  std::string out;
  out.reserve(256 + res.body.size());
  std::string_view reason = base::StatusText(res.status);
  out.append("HTTP/1.1 ").append(std::to_string(res.status)).append(" ");
  out.append(reason.empty() ? "Unknown" : reason).append("\r\n");
  out.append("Date: ");
  AppendHttpDate(out);
  out.append("\r\n");
  for (const HttpField& f : res.headers) {
    out.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  // 1xx, 204 and 304 responses get neither Content-Length nor a body.
  bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
  if (!bodiless)
    out.append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n");
  if (!keep_alive) out.append("Connection: close\r\n");
  out.append("\r\n");
  // For HEAD, Content-Length still gives the body's size while the body itself is left out.
  if (!head && !bodiless) out.append(res.body);
  return SendAll(fd, out, timeout_ms);
}

}  // namespace

const std::string* FindField(const HttpFields& fields, std::string_view name) {
  for (const HttpField& f : fields) {
    // This is a linear scan; the first match wins.
    if (base::EqualsIgnoreCase(f.name, name)) return &f.value;
  }
  return nullptr;
}

HttpServer::HttpServer(HttpServerLimits limits, Handler handler, Refusal refusal)
    : limits_(limits), handler_(std::move(handler)), refusal_(std::move(refusal)) {}

HttpServer::~HttpServer() {
  // Stop runs first so that no thread still uses the listening socket when it is closed.
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

base::Status HttpServer::Listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return base::Fail("cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::string last_error = "no address";
  // Addresses are tried in resolver order, and the first that both binds and listens is kept.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = base::ErrnoText(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 512) == 0) {
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
      // The bound port is read back, which matters when port 0 let the system pick one.
      port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      listen_fd_ = fd;
      ::freeaddrinfo(found);
      return {};
    }
    last_error = base::ErrnoText(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return base::Fail("cannot listen on " + host + ":" + service + ": " + last_error);
}

void HttpServer::Start() {
  // This relies on a prior successful Listen, since AcceptLoop uses listen_fd_.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void HttpServer::ReapFinishedLocked() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done) {
      // done is set under mu_, which the caller holds, so the join waits only for the thread to
      // return after Serve releases the lock.
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

bool HttpServer::CloseOneForRoomLocked() {
  Connection* idle = nullptr;  // waiting longest for a request
  Connection* slow = nullptr;  // whose request began longest ago
  std::int64_t idle_since = 0, slow_since = 0;
  for (Connection& c : connections_) {
    if (c.done || c.fd < 0) continue;
    // A connection already closing will free a slot, so a second one is not closed.
    if (c.closing) return false;  // room is already on its way
    std::int64_t waiting = c.waiting_since.load();
    // A zero waiting_since means a request is being handled or answered; such connections are
    // never chosen.
    if (waiting == 0) continue;  // being handled
    std::int64_t began = c.request_since.load();
    if (began == 0 && (idle == nullptr || waiting < idle_since)) {
      idle = &c;
      idle_since = waiting;
    } else if (began != 0 && (slow == nullptr || began < slow_since)) {
      slow = &c;
      slow_since = began;
    }
  }
  Connection* victim = idle != nullptr ? idle : slow;
  if (victim == nullptr) return false;
  victim->closing = true;
  // Its thread sees the end of input, closes the socket and frees the slot.
  ::shutdown(victim->fd, SHUT_RDWR);
  return true;
}

void HttpServer::AcceptLoop() {
  for (;;) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        ReapFinishedLocked();
        if (stopping_) return;
        if (active_ < limits_.max_connections) break;
        if (!limits_.replace_when_full) {
          // With replacement off, the loop sleeps until Serve frees a slot or Stop wakes it.
          slot_free_.wait(lock, [&] { return stopping_ || active_ < limits_.max_connections; });
          continue;
        }
      }
      // Full: room is made only for a client that is waiting to connect. Connections change state
      // without notice (a handled request ends, a new one begins), so the choice is made anew
      // each time.
      pollfd p{listen_fd_, POLLIN, 0};
      // Nothing pending: the loop goes back to recheck stopping_ and reap finished connections.
      if (::poll(&p, 1, 50) <= 0) continue;
      std::unique_lock lock(mu_);
      if (stopping_) continue;
      if (active_ >= limits_.max_connections) CloseOneForRoomLocked();
      // This waits briefly for the shutdown connection's thread to finish, then the outer check is
      // repeated.
      slot_free_.wait_for(lock, std::chrono::milliseconds(50));
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        // When descriptors run out, the loop pauses 10 ms instead of spinning.
        if (errno == EMFILE || errno == ENFILE) ::usleep(10000);
        continue;
      }
      return;  // the listening socket was shut down
    }
    int one = 1;  // responses go out in one write; nothing gains from delaying them
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // A std::list keeps the Connection's address stable for its thread while other entries are
    // added or erased.
    Connection& conn = connections_.emplace_back();
    conn.fd = fd;
    ++active_;
    conn.thread = std::thread([this, c = &conn, addr = PeerAddress(peer)] { Serve(c, addr); });
  }
}

void HttpServer::Serve(Connection* conn, std::string remote_addr) {
  int fd = conn->fd;
  Reader in(fd, conn->request_since);
  for (;;) {
    ServerRequest req;
    req.remote_addr = remote_addr;
    // A nonzero waiting_since marks the connection as replaceable while it waits for or reads a
    // request; it is cleared before handling.
    conn->waiting_since.store(SteadyNanos());
    in.BeginRequest(limits_.request_timeout_ms);
    Parsed parsed = ReadRequest(in, fd, req, limits_);
    in.EndRequest();
    conn->waiting_since.store(0);
    if (parsed.close_silently) break;
    if (parsed.refuse_status != 0 && parsed.body_read) {
      // Here the body was fully consumed, so the connection may be kept as the client asks.
      bool keep_alive = WantsKeepAlive(req);
      if (!WriteResponse(fd, refusal_(req, parsed.refuse_status, parsed.reason), false, keep_alive,
                         limits_.response_timeout_ms) ||
          !keep_alive) {
        break;
      }
      continue;
    }
    if (parsed.refuse_status != 0) {
      // Any other refusal leaves the position in the input stream unknown, so the connection ends
      // after the answer.
      WriteResponse(fd, refusal_(req, parsed.refuse_status, parsed.reason), false, false,
                    limits_.response_timeout_ms);
      // Closing with unread input would reset the connection and could destroy the answer before
      // the client reads it, so the rest of what it sends is read and dropped for a moment.
      ::shutdown(fd, SHUT_WR);
      std::string ignored;
      // This reads for at most 64 rounds of up to 500 ms each, discarding everything buffered each
      // time.
      for (int i = 0; i < 64 && in.Exact(1, ignored, 500) == ReadStatus::kOk; ++i) {
        ignored.clear();
        in.Drain();
      }
      break;
    }
    ServerResponse res;
    handler_(req, res);
    bool keep_alive = WantsKeepAlive(req);
    {
      std::lock_guard lock(mu_);
      // Under Stop, the response carries Connection: close so the loop ends after it.
      if (stopping_) keep_alive = false;
    }
    if (!WriteResponse(fd, res, req.method == "HEAD", keep_alive, limits_.response_timeout_ms) ||
        !keep_alive) {
      break;
    }
  }
  // Closing under mu_ and setting fd to -1 in the same section keeps Stop and
  // CloseOneForRoomLocked from shutting down a descriptor number that has since been reused.
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  conn->fd = -1;
  conn->done = true;
  --active_;
  // This wakes an accept loop waiting for a slot.
  slot_free_.notify_all();
}

void HttpServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Shutdown rather than close wakes threads blocked in accept, poll or recv on these sockets.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    for (Connection& c : connections_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    slot_free_.notify_all();
  }
  // Joining the accept thread first ensures no connections are added afterwards.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<Connection> remaining;
  {
    std::lock_guard lock(mu_);
    // The list is moved out so the joins run without mu_, which each Serve must take to finish.
    remaining.swap(connections_);
  }
  for (Connection& c : remaining) c.thread.join();
}

}  // namespace local_gateway
