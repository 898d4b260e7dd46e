/*
 * Escapes control characters for log lines by walking the text one UTF-8 sequence at a time. Each
 * printable sequence keeps its original bytes, and everything else becomes a backslash escape.
 */
#include "pg/log_text.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace pg {

void AppendLogText(std::string& out, std::string_view text, bool keep_layout) {
  while (!text.empty()) {
    auto [rune, size] = base::DecodeUtf8(text);
    const auto byte = static_cast<unsigned char>(text.front());
    // An invalid byte decodes as kRuneError with size 1 and is escaped on its own; the loop then
    // resumes at the next byte.
    if (rune == base::kRuneError && size == 1) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
    } else if (rune < 0x20 || rune == 0x7f) {
      if (keep_layout && (rune == '\n' || rune == '\t')) {
        out.push_back(static_cast<char>(rune));
      } else if (rune == '\n') {
        out += "\\n";
      } else if (rune == '\r') {
        out += "\\r";
      } else if (rune == '\t') {
        out += "\\t";
      } else {
        // Below 0x80 the rune is its single byte, so byte gives the right escape.
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
      }
    } else if ((rune >= 0x80 && rune < 0xa0) || rune == 0x2028 || rune == 0x2029) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(rune));
    } else {
      out.append(text.substr(0, size));
    }
    text.remove_prefix(size);
  }
}

std::string LogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendLogText(out, text);
  return out;
}

}  // namespace pg
