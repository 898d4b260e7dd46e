#include "web/recovery.h"

#include <cxxabi.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/trim.h"

namespace web {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

// The lines of the source file last read, kept so that frames of one file read it once.
class SourceCache {
 public:
  // False when the file cannot be read.
  bool Load(const std::string& file) {
    if (file == file_) return loaded_;
    file_ = file;
    lines_.clear();
    std::ifstream in(file);
    loaded_ = !file.empty() && in.is_open();
    for (std::string line; loaded_ && std::getline(in, line);) lines_.push_back(std::move(line));
    return loaded_;
  }
  std::string_view Line(int number) const {
    if (number < 1 || static_cast<std::size_t>(number) > lines_.size()) return "???";
    return base::TrimSpace(lines_[static_cast<std::size_t>(number) - 1]);
  }

 private:
  std::string file_ = "\n";  // never a real name
  bool loaded_ = false;
  std::vector<std::string> lines_;
};

std::mutex& ReportMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string DumpRequest(const base::HttpRequest& request) {
  std::string out = request.method;
  out.push_back(' ');
  if (!request.request_uri.empty()) {
    out += request.request_uri;
  } else {
    std::string path = request.url.EscapedPath();
    out += path.empty() ? "/" : path;
    if (!request.url.raw_query.empty()) {
      out.push_back('?');
      out += request.url.raw_query;
    }
  }
  out += " HTTP/1.1\r\nHost: ";
  out += request.url.host;
  out += "\r\n";
  for (const auto& [name, values] : request.header) {
    if (name == "Host" || name == "Transfer-Encoding" || name == "Trailer") continue;
    const bool masked =
        name == "Authorization" || name == "Proxy-Authorization" || name == "Cookie";
    for (const std::string& value : values) {
      out += name;
      out += ": ";
      out += masked ? std::string_view("*") : std::string_view(value);
      out += "\r\n";
    }
  }
  out += "\r\n";
  return out;
}

std::string FormatStack(std::span<const base::SymbolizedFrame> frames) {
  std::string out;
  SourceCache source;
  for (const base::SymbolizedFrame& frame : frames) {
    char pc[32];
    int n = std::snprintf(pc, sizeof pc, " (0x%" PRIxPTR ")\n", frame.pc);
    out += frame.file.empty() ? std::string_view("???") : std::string_view(frame.file);
    out.push_back(':');
    out += std::to_string(frame.line);
    out.append(pc, static_cast<std::size_t>(n));
    if (!source.Load(frame.file)) continue;
    out.push_back('\t');
    out += frame.function.empty() ? std::string_view("???") : std::string_view(frame.function);
    out += ": ";
    out += source.Line(frame.line);
    out.push_back('\n');
  }
  return out;
}

void Recovery::operator()(RequestContext& c) const {
  try {
    c.Next();
    return;
#ifdef __GLIBCXX__
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding (libstdc++ only; libc++ has no such type)
#endif
  } catch (const std::exception& e) {
    Report(c, e.what(), base::ThrownStack());
  } catch (const base::Error& e) {
    Report(c, e.message(), base::ThrownStack());
  } catch (...) {
    Report(c, "unknown exception", base::ThrownStack());
  }
  c.AbortWithStatus(500);
}

void Recovery::Report(const RequestContext& c, std::string_view panic_value,
                      std::span<const std::uintptr_t> stack) const {
  // Copied first: symbolizing must not see the record change under it.
  std::vector<std::uintptr_t> pcs(stack.begin(), stack.end());
  const base::Instant now = clock_.now();
  std::string entry = "\n\n";
  entry += kRed;
  AppendDateTime(entry, now);
  entry += " [Recovery] ";
  AppendLogStamp(entry, now);
  entry += " panic recovered:\n";
  if (debug_) {
    entry += DumpRequest(c.request());
    entry.push_back('\n');
  }
  entry += panic_value;
  entry.push_back('\n');
  entry += FormatStack(base::Symbolize(pcs));
  entry += kReset;
  entry.push_back('\n');
  std::lock_guard lock(ReportMutex());
  base::WriteAll(fd_, entry);
}

}  // namespace web
