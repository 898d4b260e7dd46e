// The request log middleware: after the rest of the chain has run, one line per request on its
// output with end time, status, latency, client address, method, quoted path and private errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http.h"
#include "web/clock.h"
#include "web/request_context.h"

namespace web {

// Duration text: "0s", "850ns", "12.5µs", "1.5ms", "2s", "1m5.25s", "1h0m3s".
void AppendDuration(std::string& out, std::int64_t nanos);

// `s` in double quotes with backslash escapes; printable characters (ASCII or not) stay as they
// are, other characters become \a \b \f \n \r \t \v, \xhh (bad UTF-8 bytes and ASCII controls),
// \uhhhh or \Uhhhhhhhh.
void AppendQuoted(std::string& out, std::string_view s);

// The client address from the remote address and the forwarding headers (every proxy trusted);
// "" when the remote address is not host:port with an IP host.
std::string ClientIp(const base::HttpRequest& request);

// Colour only when the output is a terminal and TERM is not "dumb".
bool ShouldColor(bool output_is_terminal, const char* term);

struct LogLine {
  base::Instant end = {};
  int status = 0;
  std::int64_t latency_nanos = 0;
  std::string_view client_ip = {};
  std::string_view method = {};
  std::string_view path = {};  // with "?" and the query when there is one
  const std::vector<ErrorEntry>* errors = nullptr;
  bool color = false;
};

// Appends one log line: the line itself, then "Error #NN: message" for each private error.
void AppendLogLine(std::string& out, const LogLine& line);

class RequestLogger {
 public:
  RequestLogger(int fd, bool color, Clock clock)
      : fd_(fd), color_(color), clock_(std::move(clock)) {}

  // The middleware: records start time and path, continues the chain, writes one line.
  void operator()(RequestContext& c) const;

 private:
  int fd_;
  bool color_;
  Clock clock_;
};

}  // namespace web
