#include "lambda/http_client.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/ascii.h"
#include "base/errno_text.h"
#include "base/trim.h"

namespace lambda {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;
constexpr std::size_t kMaxChunkLine = 1024;

std::unexpected<base::Error> Malformed(std::string_view what) {
  return base::Fail("malformed HTTP response: " + std::string(what));
}

}  // namespace

std::string_view HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

HttpResponseParser::HttpResponseParser(HttpResponse& response, std::string& body)
    : response_(response), body_(body) {
  response_.status = 0;
  response_.headers.clear();
  response_.close = false;
  body_.clear();
}

std::size_t HttpResponseParser::FindLineEnd(std::string_view data) {
  std::size_t eol = data.find("\r\n", searched_ > 0 ? searched_ - 1 : 0);
  searched_ = eol == std::string_view::npos ? data.size() : 0;
  return eol;
}

base::Result<std::size_t> HttpResponseParser::LineEnd(std::string_view rest, bool eof,
                                                      std::size_t limit,
                                                      std::string_view too_long) {
  std::size_t eol = FindLineEnd(rest);
  if (eol == std::string_view::npos) {
    // The limit holds whether or not the line's end has arrived yet (one more byte may be the
    // "\r" of a line at the limit).
    if (rest.size() > limit + 1) return Malformed(too_long);
    if (eof) return Malformed("unexpected EOF in chunked body");
  } else if (eol > limit) {
    return Malformed(too_long);
  }
  return eol;
}

base::Status HttpResponseParser::Spend(std::size_t n) {
  if (n > kMaxBody - spent_) return Malformed("body too large");
  spent_ += n;
  return {};
}

base::Result<std::size_t> HttpResponseParser::Head(std::string_view buf, bool eof) {
  std::size_t head_end = buf.find("\r\n\r\n", searched_ > 3 ? searched_ - 3 : 0);
  if (head_end == std::string_view::npos) {
    searched_ = buf.size();
    // Up to three more bytes may complete a terminator that starts within the limit.
    if (buf.size() > kMaxHead + 3) return Malformed("header too large");
    if (eof) return Malformed(buf.empty() ? "connection closed before response" : "unexpected EOF");
    return std::size_t{0};
  }
  searched_ = 0;
  if (head_end > kMaxHead) return Malformed("header too large");

  std::string_view head = buf.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return Malformed("bad status line");
  }
  std::string_view code = status_line.substr(9, 3);
  int status = 0;
  auto [ptr, ec] = std::from_chars(code.data(), code.data() + 3, status);
  if (ec != std::errc() || ptr != code.data() + 3 || status < 100) {
    return Malformed("bad status code");
  }
  if (status_line.size() > 12 && status_line[12] != ' ') return Malformed("bad status line");
  response_.status = status;
  bool http10 = status_line[7] == '0';

  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Malformed("bad header line");
    response_.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(base::TrimBlanks(line.substr(colon + 1))));
    pos = end + 2;
  }

  std::string_view connection = response_.Header("Connection");
  response_.close = base::EqualsIgnoreCase(connection, "close") ||
                    (http10 && !base::EqualsIgnoreCase(connection, "keep-alive"));
  std::string_view transfer = response_.Header("Transfer-Encoding");
  std::string_view length = response_.Header("Content-Length");

  if (status == 204 || status == 304 || status < 200) {
    phase_ = Phase::kDone;
  } else if (!transfer.empty()) {
    if (!base::EqualsIgnoreCase(transfer, "chunked"))
      return Malformed("unsupported transfer encoding");
    phase_ = Phase::kSizeLine;
  } else if (!length.empty()) {
    std::size_t n = 0;
    auto [p, e] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (e != std::errc() || p != length.data() + length.size()) {
      return Malformed("invalid Content-Length");
    }
    if (n > kMaxBody) return Malformed("body too large");
    remaining_ = n;
    phase_ = n == 0 ? Phase::kDone : Phase::kLength;
  } else {
    // No framing: the body runs to the end of the connection.
    response_.close = true;
    phase_ = Phase::kToEof;
  }
  return head_end + 4;
}

base::Result<std::size_t> HttpResponseParser::Parse(std::string_view data, bool eof) {
  std::size_t used = 0;
  while (true) {
    std::string_view rest = data.substr(used);
    switch (phase_) {
      case Phase::kHead: {
        POSTS_TRY_ASSIGN(std::size_t n, Head(rest, eof));
        if (n == 0) return used;
        used += n;
        continue;
      }
      case Phase::kSizeLine: {
        POSTS_TRY_ASSIGN(std::size_t eol,
                         LineEnd(rest, eof, kMaxChunkLine, "chunk size line too long"));
        if (eol == std::string_view::npos) return used;
        std::string_view line = rest.substr(0, eol);
        line = line.substr(0, line.find(';'));  // chunk extensions are ignored, but counted
        line = base::TrimBlanks(line);
        std::size_t size = 0;
        auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (line.empty() || ec != std::errc() || ptr != line.data() + line.size()) {
          return Malformed("invalid chunk size");
        }
        POSTS_TRY(Spend(eol + 2));
        used += eol + 2;
        if (size == 0) {
          phase_ = Phase::kTrailer;
          continue;
        }
        if (size > kMaxBody) return Malformed("body too large");
        POSTS_TRY(Spend(size + 2));  // the data and its line end
        remaining_ = size;
        phase_ = Phase::kData;
        continue;
      }
      case Phase::kData:
      case Phase::kLength: {
        std::size_t n = std::min(remaining_, rest.size());
        body_.append(rest.substr(0, n));
        used += n;
        remaining_ -= n;
        if (remaining_ > 0) {
          if (eof) {
            return Malformed(phase_ == Phase::kData ? "unexpected EOF in chunked body"
                                                    : "unexpected EOF in body");
          }
          return used;
        }
        phase_ = phase_ == Phase::kData ? Phase::kDataEnd : Phase::kDone;
        continue;
      }
      case Phase::kDataEnd:
        if (rest.size() < 2) {
          if (eof) return Malformed("unexpected EOF in chunked body");
          return used;
        }
        if (rest.substr(0, 2) != "\r\n") return Malformed("missing CRLF after chunk");
        used += 2;
        phase_ = Phase::kSizeLine;
        continue;
      case Phase::kTrailer: {
        // Trailer fields, each counted against the body limit, then an empty line.
        POSTS_TRY_ASSIGN(std::size_t eol, LineEnd(rest, eof, kMaxHead, "trailer line too long"));
        if (eol == std::string_view::npos) return used;
        POSTS_TRY(Spend(eol + 2));
        used += eol + 2;
        if (eol == 0) phase_ = Phase::kDone;
        continue;
      }
      case Phase::kToEof:
        if (rest.size() > kMaxBody - spent_) return Malformed("body too large");
        spent_ += rest.size();
        body_.append(rest);
        used += rest.size();
        if (eof) phase_ = Phase::kDone;
        return used;
      case Phase::kDone:
        return used;
    }
  }
}

base::Result<ParseProgress> ParseHttpResponse(std::string_view buffer, bool eof,
                                              HttpResponse& response, std::string& body) {
  HttpResponseParser parser(response, body);
  POSTS_TRY_ASSIGN(std::size_t used, parser.Parse(buffer, eof));
  if (!parser.complete()) return ParseProgress{};
  return ParseProgress{true, used};
}

HttpClient::~HttpClient() { Close(); }

void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  read_buffer_.clear();
}

base::Status HttpClient::Connect() {
  std::size_t colon = address_.rfind(':');
  if (colon == std::string::npos) return base::Fail("missing port in address " + address_);
  std::string host = address_.substr(0, colon);
  std::string port = address_.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return base::Fail(fmt::format("dial tcp {}: lookup {}: {}", address_, host, gai_strerror(rc)));
  }
  int last_error = 0;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int rc;
    do rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      freeaddrinfo(list);
      return {};
    }
    last_error = errno;
    ::close(fd);
  }
  freeaddrinfo(list);
  return base::Fail(fmt::format("dial tcp {}: connect: {}", address_, base::ErrnoText(last_error)));
}

base::Status HttpClient::RoundTrip(std::string_view head, std::string_view body,
                                   std::string_view tail, HttpResponse& response,
                                   std::string& response_body) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = fd_ >= 0;
    if (!reused) POSTS_TRY(Connect());
    // One gathered write for head, body and tail.
    iovec parts[3] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()},
                      {const_cast<char*>(tail.data()), tail.size()}};
    int part = 0;
    bool write_failed = false;
    int write_errno = 0;
    while (part < 3) {
      ssize_t n = ::writev(fd_, parts + part, 3 - part);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_failed = true;
        write_errno = errno;
        break;
      }
      auto left = static_cast<std::size_t>(n);
      while (part < 3 && left >= parts[part].iov_len) left -= parts[part++].iov_len;
      if (part < 3) {
        parts[part].iov_base = static_cast<char*>(parts[part].iov_base) + left;
        parts[part].iov_len -= left;
      }
    }
    if (write_failed) {
      Close();
      if (reused) continue;
      return base::Fail("write: " + base::ErrnoText(write_errno));
    }
    // Parsed bytes are dropped from the buffer as they are consumed: it holds at most one read
    // and an incomplete head or line.
    read_buffer_.clear();
    HttpResponseParser parser(response, response_body);
    bool received = false;
    while (true) {
      // The read goes straight into the buffer's spare room: nothing is zero-filled first.
      constexpr std::size_t kReadSize = 64 * 1024;
      const std::size_t old = read_buffer_.size();
      ssize_t n = 0;
      int err = 0;
      read_buffer_.resize_and_overwrite(old + kReadSize, [&](char* data, std::size_t) {
        n = ::recv(fd_, data + old, kReadSize, 0);
        err = errno;
        return n > 0 ? old + static_cast<std::size_t>(n) : old;
      });
      if (n < 0 && err == EINTR) continue;
      if (n < 0) {
        Close();
        if (reused && !received) break;  // retry on a fresh connection
        return base::Fail("read: " + base::ErrnoText(err));
      }
      bool eof = n == 0;
      if (eof && reused && !received) {
        Close();
        break;  // the kept-alive connection was closed by the server: retry once
      }
      received = true;
      auto used = parser.Parse(read_buffer_, eof);
      if (!used) {
        Close();
        return std::unexpected(std::move(used).error());
      }
      read_buffer_.erase(0, *used);
      if (parser.complete()) {
        if (response.close || !read_buffer_.empty()) Close();
        return {};
      }
    }
  }
  return base::Fail("connection closed by the server");
}

base::Status HttpClient::Get(std::string_view path, std::string_view user_agent,
                             HttpResponse& response, std::string& body) {
  request_buffer_.clear();
  fmt::format_to(std::back_inserter(request_buffer_),
                 "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n\r\n", path, address_,
                 user_agent);
  auto status = RoundTrip(request_buffer_, {}, {}, response, body);
  if (!status) {
    return base::Fail(
        fmt::format("Get \"http://{}{}\": {}", address_, path, status.error().message()));
  }
  return {};
}

base::Status HttpClient::PostChunked(std::string_view path, std::string_view user_agent,
                                     std::string_view body, std::string_view trailers,
                                     HttpResponse& response) {
  request_buffer_.clear();
  fmt::format_to(std::back_inserter(request_buffer_),
                 "POST {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n"
                 "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                 "Trailer: {}\r\n\r\n",
                 path, address_, user_agent, trailers);
  if (!body.empty()) fmt::format_to(std::back_inserter(request_buffer_), "{:x}\r\n", body.size());
  std::string_view tail = body.empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
  std::string discard;
  auto status = RoundTrip(request_buffer_, body, tail, response, discard);
  if (!status) {
    return base::Fail(
        fmt::format("Post \"http://{}{}\": {}", address_, path, status.error().message()));
  }
  return {};
}

}  // namespace lambda
