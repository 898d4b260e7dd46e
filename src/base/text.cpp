#include "base/text.h"

#include <array>
#include <cstdint>

#include "base/ascii.h"
#include "base/escape.h"
#include "base/utf8.h"

namespace base {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> MakeBase64Index() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return t;
}
constexpr auto kBase64Index = MakeBase64Index();

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k]));
  };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Line feeds and carriage returns are skipped, as the standard decoder does; every other byte
  // outside the alphabet is an error reported with its offset.
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') continue;
    auto corrupt = [&](size_t at) {
      return Fail("illegal base64 data at input byte " + std::to_string(at));
    };
    if (c == '=') {
      // Padding is valid only after two or three symbols of the final quantum.
      if (have < 2) return corrupt(i);
      size_t need = have == 2 ? 2 : 1;
      size_t j = i;
      size_t got = 0;
      while (j < text.size() && got < need) {
        if (text[j] == '\n' || text[j] == '\r') {
          ++j;
          continue;
        }
        if (text[j] != '=') return corrupt(j);
        ++got;
        ++j;
      }
      if (got < need) return corrupt(text.size());
      while (j < text.size() && (text[j] == '\n' || text[j] == '\r')) ++j;
      if (j < text.size()) return corrupt(j);
      padding = need;
      break;
    }
    std::int8_t v = kBase64Index[c];
    if (v < 0) return corrupt(i);
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (padding == 0 && have != 0) {
    return Fail("illegal base64 data at input byte " + std::to_string(text.size()));
  }
  if (padding == 2) {
    if ((acc & 0xF) != 0)
      return Fail("illegal base64 data at input byte " + std::to_string(text.size() - 3));
    out.push_back(static_cast<char>(acc >> 4));
  } else if (padding == 1) {
    if ((acc & 0x3) != 0)
      return Fail("illegal base64 data at input byte " + std::to_string(text.size() - 2));
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeUtf8(s);
    if (r == kRuneError && n == 1) return false;
    s.remove_prefix(n);
  }
  return true;
}

void AppendQueryEscape(std::string& out, std::string_view s) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    }
  }
}

void AppendPathEscape(std::string& out, std::string_view path) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
          keep = true;
      }
    }
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    }
  }
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

}  // namespace base
