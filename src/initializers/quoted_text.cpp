#include "initializers/quoted_text.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace initializers {
namespace {

bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

// Appends `prefix` and the low `digits` hex digits of `value`.
void AppendHexEscape(std::string& out, std::string_view prefix, char32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xF]);
  }
}

// The one-letter escape of BEL, BS, TAB, LF, VT, FF and CR (U+0007 to U+000D), or 0.
char ShortEscape(char32_t rune) {
  return rune >= 0x07 && rune <= 0x0D ? "abtnvfr"[rune - 0x07] : 0;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    auto [rune, width] = base::DecodeUtf8(text);
    if (rune == base::kRuneError && width == 1) {
      AppendHexEscape(out, "\\x", static_cast<unsigned char>(text[0]), 2);
    } else if (rune == '"' || rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune));
    } else if (IsPrintable(rune)) {
      out.append(text.substr(0, width));
    } else if (char letter = ShortEscape(rune); letter != 0) {
      out.push_back('\\');
      out.push_back(letter);
    } else if (rune < 0x20 || rune == 0x7F) {
      AppendHexEscape(out, "\\x", rune, 2);
    } else if (rune < 0x10000) {
      AppendHexEscape(out, "\\u", rune, 4);
    } else {
      AppendHexEscape(out, "\\U", rune, 8);
    }
    text.remove_prefix(width);
  }
  out.push_back('"');
}

std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

}  // namespace initializers
