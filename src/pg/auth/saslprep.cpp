#include "pg/auth/saslprep.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "base/utf8.h"

namespace pg {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

template <size_t N>
bool InRanges(char32_t c, const Range (&ranges)[N]) {
  for (const Range& r : ranges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

// RFC 3454 table C.1.2: non-ASCII space characters, mapped to U+0020.
constexpr Range kNonAsciiSpace[] = {{0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200B},
                                    {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};

// RFC 3454 table B.1: characters commonly mapped to nothing.
constexpr Range kMappedToNothing[] = {{0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x1806, 0x1806},
                                      {0x180B, 0x180D}, {0x200B, 0x200D}, {0x2060, 0x2060},
                                      {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}};

// RFC 3454 tables C.1.2 and C.2.1 to C.9, the prohibited output of SASLprep (C.4's
// non-characters at the end of each plane are tested apart).
constexpr Range kProhibited[] = {
    // C.1.2 non-ASCII space
    {0x00A0, 0x00A0},
    {0x1680, 0x1680},
    {0x2000, 0x200B},
    {0x202F, 0x202F},
    {0x205F, 0x205F},
    {0x3000, 0x3000},
    // C.2.1 ASCII control
    {0x0000, 0x001F},
    {0x007F, 0x007F},
    // C.2.2 non-ASCII control
    {0x0080, 0x009F},
    {0x06DD, 0x06DD},
    {0x070F, 0x070F},
    {0x180E, 0x180E},
    {0x200C, 0x200D},
    {0x2028, 0x2029},
    {0x2060, 0x2063},
    {0x206A, 0x206F},
    {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFC},
    {0x1D173, 0x1D17A},
    // C.3 private use
    {0xE000, 0xF8FF},
    {0xF0000, 0xFFFFD},
    {0x100000, 0x10FFFD},
    // C.4 non-character code points (plane ends below)
    {0xFDD0, 0xFDEF},
    // C.5 surrogates
    {0xD800, 0xDFFF},
    // C.6 inappropriate for plain text
    {0xFFF9, 0xFFFD},
    // C.7 inappropriate for canonical representation
    {0x2FF0, 0x2FFB},
    // C.8 change display properties or deprecated
    {0x0340, 0x0341},
    {0x200E, 0x200F},
    {0x202A, 0x202E},
    {0x206A, 0x206F},
    // C.9 tagging characters
    {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool Prohibited(char32_t c) {
  if ((c & 0xFFFE) == 0xFFFE) return true;  // C.4: U+xxFFFE and U+xxFFFF of every plane
  if (InRanges(c, kProhibited)) return true;
  // Unassigned code points are refused as for stored strings (RFC 3454, section 7).
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_CN;
}

}  // namespace

std::optional<std::string> SaslPrep(std::string_view password) {
  // Mapping (RFC 4013, section 2.1), over valid UTF-8 only.
  std::string mapped;
  mapped.reserve(password.size());
  for (std::string_view rest = password; !rest.empty();) {
    auto [c, width] = base::DecodeUtf8(rest);
    if (c == base::kRuneError && width == 1) return std::nullopt;  // not valid UTF-8
    rest.remove_prefix(width);
    if (InRanges(c, kNonAsciiSpace)) {
      mapped.push_back(' ');
    } else if (!InRanges(c, kMappedToNothing)) {
      base::AppendUtf8(mapped, c);
    }
  }
  if (mapped.empty()) return std::nullopt;

  // Normalisation form KC.
  utf8proc_uint8_t* normalized = nullptr;
  utf8proc_ssize_t size = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(mapped.data()),
      static_cast<utf8proc_ssize_t>(mapped.size()), &normalized,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  if (size < 0) return std::nullopt;
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(normalized, &std::free);
  std::string out(reinterpret_cast<const char*>(normalized), static_cast<size_t>(size));

  // Prohibited output and the bidirectional rule (RFC 3454, section 6): a string with any
  // right-to-left character holds no left-to-right one and starts and ends with a right-to-left
  // character.
  bool has_rtl = false;
  bool has_ltr = false;
  bool first_rtl = false;
  bool last_rtl = false;
  bool first = true;
  for (std::string_view rest = out; !rest.empty();) {
    auto [c, width] = base::DecodeUtf8(rest);
    rest.remove_prefix(width);
    if (Prohibited(c)) return std::nullopt;
    int bidi = utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->bidi_class;
    bool rtl = bidi == UTF8PROC_BIDI_CLASS_R || bidi == UTF8PROC_BIDI_CLASS_AL;
    has_rtl = has_rtl || rtl;
    has_ltr = has_ltr || bidi == UTF8PROC_BIDI_CLASS_L;
    if (first) first_rtl = rtl;
    first = false;
    last_rtl = rtl;
  }
  if (has_rtl && (has_ltr || !first_rtl || !last_rtl)) return std::nullopt;
  if (out.empty()) return std::nullopt;
  return out;
}

std::string PrepareScramPassword(std::string_view password) {
  std::optional<std::string> prepared = SaslPrep(password);
  return prepared ? std::move(*prepared) : std::string(password);
}

}  // namespace pg
