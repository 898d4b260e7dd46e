// The panic-recovery middleware: a C++ exception thrown by anything later in the chain is stopped,
// reported on the error output, and answered with 500 (or the status already committed).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/stack.h"
#include "web/clock.h"
#include "web/request_context.h"

namespace web {

// The request without its body, as the panic report shows it in debug mode: request line, Host,
// the other headers sorted (Authorization, Proxy-Authorization and Cookie values masked as "*"),
// an empty line; every line ends with CR LF.
std::string DumpRequest(const base::HttpRequest& request);

// One entry per frame: "file:line (0xpc)" and, when the file can be read, "\tfunction: line text".
std::string FormatStack(std::span<const base::SymbolizedFrame> frames);

class Recovery {
 public:
  Recovery(int fd, bool debug, Clock clock) : fd_(fd), debug_(debug), clock_(std::move(clock)) {}

  // The middleware: continues the chain; on a panic writes one report and aborts with 500.
  void operator()(RequestContext& c) const;

 private:
  void Report(const RequestContext& c, std::string_view panic_value,
              std::span<const std::uintptr_t> stack) const;

  int fd_;
  bool debug_;
  Clock clock_;
};

}  // namespace web
