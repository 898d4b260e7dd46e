#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cstring>

#include "base/byte_scan.h"
#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Per byte: kStop for what the scan of a string must stop at (control bytes, quote, backslash,
// every byte of a multi-byte sequence), kHtml for "<", ">" and "&".
constexpr unsigned char kStop = 1;
constexpr unsigned char kHtml = 2;
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) table[c] = kStop;
    if (c == '<' || c == '>' || c == '&') table[c] = kHtml;
  }
  return table;
}();

// How the escapes of a string are spelled: as they are, or (kEmbedded) as they read once the
// whole JSON text is itself written as a string value, where each backslash and quote of the
// text gains a backslash, counted in `added`.
template <bool kEmbedded>
struct Spelling {
  std::string& out;
  std::size_t& added;

  void Backslash() {
    if constexpr (kEmbedded) {
      out.append("\\\\", 2);
      ++added;
    } else {
      out.push_back('\\');
    }
  }
  void Quote() {
    if constexpr (kEmbedded) {
      out.append("\\\"", 2);
      ++added;
    } else {
      out.push_back('"');
    }
  }
  void UnicodeEscape(unsigned code) {
    Backslash();
    char u[5] = {'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF],
                 kHex[code & 0xF]};
    out.append(u, sizeof u);
  }
};

// The first offset from `i` of a byte of `s` that the escaping must look at (control bytes, quote,
// backslash, bytes from 0x80, and with `escape_html` "<", ">" and "&"), or the size of `s`.
std::size_t NextSpecial(std::string_view s, std::size_t i, bool escape_html) {
  const unsigned char stop = escape_html ? (kStop | kHtml) : kStop;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  i = SkipJsonPlain(s.data(), i, n, escape_html);
  while (i + 4 <= n &&
         ((kByteClass[p[i]] | kByteClass[p[i + 1]] | kByteClass[p[i + 2]] | kByteClass[p[i + 3]]) &
          stop) == 0) {
    i += 4;
  }
  while (i < n && (kByteClass[p[i]] & stop) == 0) ++i;
  return i;
}

// Appends the escaped bytes of `s` (without the enclosing quotes). Runs of bytes that need no
// escape are found sixteen or four bytes at a time and copied with one append.
template <bool kEmbedded>
void AppendEscaped(std::string& out, std::string_view s, bool escape_html, std::size_t& added) {
  Spelling<kEmbedded> spell{out, added};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::size_t start = 0;  // start of the run of bytes copied unchanged
  while (true) {
    i = NextSpecial(s, i, escape_html);
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      // A two-byte sequence is checked here; longer ones by the decoder.
      if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
        i += 2;
        continue;
      }
      auto [rune, size] = DecodeUtf8(s.substr(i));
      if (rune == kRuneError && size == 1) {
        out.append(s.data() + start, i - start);
        spell.UnicodeEscape(0xFFFD);
        start = ++i;
      } else if (rune == 0x2028 || rune == 0x2029) {
        out.append(s.data() + start, i - start);
        spell.UnicodeEscape(static_cast<unsigned>(rune));
        i += size;
        start = i;
      } else {
        i += size;
      }
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        spell.Backslash();
        spell.Quote();
        break;
      case '\\':
        spell.Backslash();
        spell.Backslash();
        break;
      case '\n':
        spell.Backslash();
        out.push_back('n');
        break;
      case '\r':
        spell.Backslash();
        out.push_back('r');
        break;
      case '\t':
        spell.Backslash();
        out.push_back('t');
        break;
      default:
        spell.UnicodeEscape(c);
    }
    start = ++i;
  }
  out.append(s.data() + start, n - start);
}

template <bool kEmbedded>
void AppendQuoted(std::string& out, std::string_view s, bool escape_html, std::size_t& added) {
  Spelling<kEmbedded> spell{out, added};
  spell.Quote();
  AppendEscaped<kEmbedded>(out, s, escape_html, added);
  spell.Quote();
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  std::size_t unused = 0;
  AppendQuoted<false>(out, s, escape_html, unused);
}

void AppendJsonStringContents(std::string& out, std::string_view s) {
  std::size_t unused = 0;
  AppendEscaped<false>(out, s, /*escape_html=*/false, unused);
}

std::string JsonTextOfEmbedded(std::string_view escaped) {
  std::string text;
  text.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 1 < escaped.size()) ++i;
    text.push_back(escaped[i]);
  }
  return text;
}

namespace {

char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace

void JsonWriter::Reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }

void JsonWriter::Open(char bracket) {
  Emit(1, [&](char* p) {
    *p++ = bracket;
    return p;
  });
  ++depth_;
  has_items_ &= ~(std::uint64_t{1} << (depth_ - 1));
}

void JsonWriter::BeginObject() { Open('{'); }

void JsonWriter::EndObject() {
  out_.push_back('}');
  --depth_;
}

void JsonWriter::BeginArray() { Open('['); }

void JsonWriter::EndArray() {
  out_.push_back(']');
  --depth_;
}

void JsonWriter::Key(std::string_view key) {
  String(key);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) { KeyedString(nullptr, s); }

void JsonWriter::StringMember(std::string_view key, std::string_view s) { KeyedString(&key, s); }

void JsonWriter::KeyedString(const std::string_view* key, std::string_view s) {
  // Most strings need no escape at all: key, quotes and bytes then go in one write.
  const std::size_t plain = NextSpecial(s, 0, escape_html_);
  const std::size_t key_size = key != nullptr ? key->size() + 5 : 0;
  Emit(key_size + plain + 4, [&](char* p) {
    if (key != nullptr) p = PutKey(p, *key);
    p = PutQuote(p);
    p = Put(p, s.substr(0, plain));
    return plain == s.size() ? PutQuote(p) : p;
  });
  if (plain == s.size()) return;
  if (embedded_) {
    AppendEscaped<true>(out_, s.substr(plain), escape_html_, added_);
  } else {
    AppendEscaped<false>(out_, s.substr(plain), escape_html_, added_);
  }
  Write(2, [&](char* p) { return PutQuote(p); });
}

void JsonWriter::Int(std::int64_t v) {
  Emit(20, [&](char* p) { return std::to_chars(p, p + 20, v).ptr; });
}

void JsonWriter::Uint(std::uint64_t v) {
  Emit(20, [&](char* p) { return std::to_chars(p, p + 20, v).ptr; });
}

void JsonWriter::Bool(bool v) {
  Emit(5, [&](char* p) { return Put(p, v ? "true" : "false"); });
}

void JsonWriter::Null() {
  Emit(4, [&](char* p) { return Put(p, "null"); });
}

void JsonWriter::Raw(std::string_view json) {
  Emit(0, [](char* p) { return p; });
  if (embedded_) {
    const std::size_t before = out_.size();
    std::size_t unused = 0;
    AppendEscaped<false>(out_, json, /*escape_html=*/false, unused);
    added_ += out_.size() - before - json.size();
  } else {
    out_ += json;
  }
}

}  // namespace base
