#include "base/json_writer.h"

#include <array>
#include <charconv>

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

// Appends the escaped bytes of `s` (without the enclosing quotes). Runs of bytes that need no
// escape are found four at a time through the byte table and copied with one append.
template <bool kEmbedded>
void AppendEscaped(std::string& out, std::string_view s, bool escape_html, std::size_t& added) {
  Spelling<kEmbedded> spell{out, added};
  const unsigned char stop = escape_html ? (kStop | kHtml) : kStop;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::size_t start = 0;  // start of the run of bytes copied unchanged
  while (true) {
    while (i + 4 <= n && ((kByteClass[p[i]] | kByteClass[p[i + 1]] | kByteClass[p[i + 2]] |
                           kByteClass[p[i + 3]]) &
                          stop) == 0) {
      i += 4;
    }
    while (i < n && (kByteClass[p[i]] & stop) == 0) ++i;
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

void JsonWriter::Quote() {
  if (embedded_) {
    out_.append("\\\"", 2);
    ++added_;
  } else {
    out_.push_back('"');
  }
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
  if (has_items_ & bit) out_.push_back(',');
  has_items_ |= bit;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  ++depth_;
  has_items_ &= ~(std::uint64_t{1} << (depth_ - 1));
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  --depth_;
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  ++depth_;
  has_items_ &= ~(std::uint64_t{1} << (depth_ - 1));
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  --depth_;
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  if (embedded_) {
    AppendQuoted<true>(out_, key, escape_html_, added_);
  } else {
    AppendQuoted<false>(out_, key, escape_html_, added_);
  }
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::PlainKey(std::string_view key) {
  BeforeValue();
  Quote();
  out_ += key;
  Quote();
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  if (embedded_) {
    AppendQuoted<true>(out_, s, escape_html_, added_);
  } else {
    AppendQuoted<false>(out_, s, escape_html_, added_);
  }
}

void JsonWriter::PlainString(std::string_view s) {
  BeforeValue();
  Quote();
  out_ += s;
  Quote();
}

void JsonWriter::Int(std::int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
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
