#include "base/escape.h"

#include "base/utf8.h"

namespace base {
namespace {

struct EscapeRules {
  // Go's %q: backslash and double quote escaped, \a \b \f \v by name.
  bool go_quote = false;
  // Line feed and tab written as they are.
  bool keep_layout = false;
};

void AppendHex(std::string& out, std::string_view prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 15]);
}

// The name of a C0 control's escape, or 0 when it has none under `rules`.
char ControlEscapeLetter(char32_t rune, EscapeRules rules) {
  switch (rune) {
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\a':
      return rules.go_quote ? 'a' : 0;
    case '\b':
      return rules.go_quote ? 'b' : 0;
    case '\f':
      return rules.go_quote ? 'f' : 0;
    case '\v':
      return rules.go_quote ? 'v' : 0;
    default:
      return 0;
  }
}

void AppendEscapedText(std::string& out, std::string_view s, EscapeRules rules) {
  while (!s.empty()) {
    auto [rune, width] = DecodeUtf8(s);
    if (rune == kRuneError && width == 1) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s.front()), 2);
    } else if ((rune >= 0x80 && rune < 0xA0) || rune == 0x2028 || rune == 0x2029) {
      AppendHex(out, "\\u", static_cast<unsigned>(rune), 4);
    } else if (rune >= 0x20 && rune != 0x7F) {
      if (rules.go_quote && (rune == '"' || rune == '\\')) out.push_back('\\');
      out.append(s.substr(0, width));
    } else if (rules.keep_layout && (rune == '\n' || rune == '\t')) {
      out.push_back(static_cast<char>(rune));
    } else if (char letter = ControlEscapeLetter(rune, rules); letter != 0) {
      out.push_back('\\');
      out.push_back(letter);
    } else {
      AppendHex(out, "\\x", static_cast<unsigned>(rune), 2);
    }
    s.remove_prefix(width);
  }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) {
  AppendEscapedText(out, s, {.go_quote = true});
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s);
  out.push_back('"');
  return out;
}

void AppendLogText(std::string& out, std::string_view text, bool keep_layout) {
  AppendEscapedText(out, text, {.keep_layout = keep_layout});
}

std::string LogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendLogText(out, text);
  return out;
}

}  // namespace base
