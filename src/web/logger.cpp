#include "web/logger.h"

#include <arpa/inet.h>
#include <utf8proc.h>

#include <cstdio>

#include "base/log.h"
#include "base/trim.h"
#include "base/utf8.h"

namespace web {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string_view StatusColor(int code) {
  if (code >= 200 && code < 300) return "\x1b[97;42m";
  if (code >= 300 && code < 400) return "\x1b[90;47m";
  if (code >= 400 && code < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view MethodColor(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return kReset;
}

// Appends `value` in `digits` digits after a point, trailing zeros (and the point) dropped.
void AppendFraction(std::string& out, std::uint64_t value, int digits) {
  char buf[16];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  int len = digits;
  while (len > 0 && buf[len - 1] == '0') --len;
  if (len == 0) return;
  out.push_back('.');
  out.append(buf, static_cast<std::size_t>(len));
}

void AppendUint(std::string& out, std::uint64_t v) { out += std::to_string(v); }

// Go-style printability: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintable(char32_t rune) {
  if (rune == U' ') return true;
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(rune));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

void AppendHexEscape(std::string& out, char prefix, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

std::size_t CountCharacters(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(std::max<std::size_t>(1, base::DecodeUtf8(s).second));
    ++n;
  }
  return n;
}

void AppendRightAligned(std::string& out, std::string_view text, std::size_t width) {
  std::size_t chars = CountCharacters(text);
  if (chars < width) out.append(width - chars, ' ');
  out += text;
}

// Parses an IPv4 or IPv6 address (no zone); the canonical text (IPv4 also for IPv4-mapped IPv6)
// on success.
bool ParseIp(std::string_view text, std::string* canonical) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  unsigned char addr[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, buf, addr) == 1) {
    if (canonical) *canonical = inet_ntop(AF_INET, addr, out, sizeof out);
    return true;
  }
  if (inet_pton(AF_INET6, buf, addr) != 1) return false;
  if (canonical) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, addr)) {
      *canonical = inet_ntop(AF_INET, addr + 12, out, sizeof out);
    } else {
      *canonical = inet_ntop(AF_INET6, addr, out, sizeof out);
    }
  }
  return true;
}

// host:port or [host]:port; false for anything else.
bool SplitHostPort(std::string_view addr, std::string_view* host) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // an IPv6 host needs brackets
  }
  if (h.find_first_of("[]") != std::string_view::npos) return false;
  std::string_view port = addr.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return false;
  *host = h;
  return true;
}

// The first item of a forwarding header when every item is an IP address, walking from the last.
bool ForwardedClient(std::string_view value, std::string* client) {
  if (value.empty()) return false;
  std::size_t end = value.size();
  while (true) {
    std::size_t comma = end == 0 ? std::string_view::npos : value.rfind(',', end - 1);
    std::size_t begin = comma == std::string_view::npos ? 0 : comma + 1;
    std::string_view item = base::TrimSpace(value.substr(begin, end - begin));
    if (!ParseIp(item, nullptr)) return false;
    if (comma == std::string_view::npos) {
      *client = std::string(item);
      return true;
    }
    end = comma;
  }
}

}  // namespace

void AppendDuration(std::string& out, std::int64_t nanos) {
  if (nanos == 0) {
    out += "0s";
    return;
  }
  if (nanos < 0) out.push_back('-');
  std::uint64_t u =
      nanos < 0 ? static_cast<std::uint64_t>(-(nanos + 1)) + 1 : static_cast<std::uint64_t>(nanos);
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      AppendUint(out, u);
      out += "ns";
    } else if (u < 1'000'000) {
      AppendUint(out, u / 1'000);
      AppendFraction(out, u % 1'000, 3);
      out += "µs";
    } else {
      AppendUint(out, u / 1'000'000);
      AppendFraction(out, u % 1'000'000, 6);
      out += "ms";
    }
    return;
  }
  std::uint64_t secs = u / 1'000'000'000;
  std::uint64_t hours = secs / 3600;
  std::uint64_t minutes = secs / 60 % 60;
  if (hours > 0) {
    AppendUint(out, hours);
    out.push_back('h');
  }
  if (hours > 0 || minutes > 0) {
    AppendUint(out, minutes);
    out.push_back('m');
  }
  AppendUint(out, secs % 60);
  AppendFraction(out, u % 1'000'000'000, 9);
  out.push_back('s');
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    auto [rune, width] = base::DecodeUtf8(s);
    if (rune == base::kRuneError && width == 1) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s.front()), 2);
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, width);
    s.remove_prefix(width);
    if (rune == U'"' || rune == U'\\') {
      out.push_back('\\');
      out += raw;
      continue;
    }
    if (IsPrintable(rune)) {
      out += raw;
      continue;
    }
    switch (rune) {
      case U'\a':
        out += "\\a";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (rune < U' ' || rune == 0x7f) {
      AppendHexEscape(out, 'x', static_cast<std::uint32_t>(rune), 2);
    } else if (rune < 0x10000) {
      AppendHexEscape(out, 'u', static_cast<std::uint32_t>(rune), 4);
    } else {
      AppendHexEscape(out, 'U', static_cast<std::uint32_t>(rune), 8);
    }
  }
  out.push_back('"');
}

std::string ClientIp(const base::HttpRequest& request) {
  std::string_view host;
  std::string remote;
  if (!SplitHostPort(base::TrimSpace(request.remote_addr), &host) || !ParseIp(host, &remote))
    return {};
  std::string client;
  for (std::string_view name : {"X-Forwarded-For", "X-Real-Ip"}) {
    if (ForwardedClient(base::HeaderValue(request.header, name), &client)) return client;
  }
  return remote;
}

bool ShouldColor(bool output_is_terminal, const char* term) {
  return output_is_terminal && !(term != nullptr && std::string_view(term) == "dumb");
}

void AppendLogLine(std::string& out, const LogLine& line) {
  const std::string_view status_color = line.color ? StatusColor(line.status) : "";
  const std::string_view method_color = line.color ? MethodColor(line.method) : "";
  const std::string_view reset = line.color ? kReset : "";
  out += "[TRELLIS] ";
  AppendLogStamp(out, line.end);
  out += " |";
  out += status_color;
  char status[16];
  int n = std::snprintf(status, sizeof status, " %3d ", line.status);
  out.append(status, static_cast<std::size_t>(n));
  out += reset;
  out += "| ";
  std::int64_t latency = line.latency_nanos;
  if (latency > 60'000'000'000) latency -= latency % 1'000'000'000;
  std::string duration;
  AppendDuration(duration, latency);
  AppendRightAligned(out, duration, 13);
  out += " | ";
  AppendRightAligned(out, line.client_ip, 15);
  out += " |";
  out += method_color;
  out.push_back(' ');
  out += line.method;
  if (line.method.size() < 7) out.append(7 - line.method.size(), ' ');
  out.push_back(' ');
  out += reset;
  out.push_back(' ');
  AppendQuoted(out, line.path);
  out.push_back('\n');
  if (line.errors == nullptr) return;
  int number = 0;
  for (const ErrorEntry& entry : *line.errors) {
    if (!entry.IsType(kErrorTypePrivate)) continue;
    char label[32];
    int len = std::snprintf(label, sizeof label, "Error #%02d: ", ++number);
    out.append(label, static_cast<std::size_t>(len));
    out += entry.error.message();
    out.push_back('\n');
  }
}

void RequestLogger::operator()(RequestContext& c) const {
  const std::int64_t start = clock_.monotonic_nanos();
  const base::HttpRequest& request = c.request();
  std::string path = request.url.path;
  if (!request.url.raw_query.empty()) {
    path.push_back('?');
    path += request.url.raw_query;
  }

  c.Next();

  LogLine line;
  line.end = clock_.now();
  line.latency_nanos = clock_.monotonic_nanos() - start;
  line.status = c.status();
  std::string client = ClientIp(request);
  line.client_ip = client;
  line.method = request.method;
  line.path = path;
  line.errors = &c.errors();
  line.color = color_;
  std::string out;
  out.reserve(128 + path.size());
  AppendLogLine(out, line);
  base::WriteAll(fd_, out);
}

}  // namespace web
