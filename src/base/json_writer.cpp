#include "base/json_writer.h"

#include <charconv>

#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xF]);
  out.push_back(kHex[(code >> 8) & 0xF]);
  out.push_back(kHex[(code >> 4) & 0xF]);
  out.push_back(kHex[code & 0xF]);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t i = 0;
  size_t start = 0;  // start of the run of bytes copied unchanged
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool plain = c >= 0x20 && c != '"' && c != '\\' &&
                   !(escape_html && (c == '<' || c == '>' || c == '&'));
      if (plain) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    auto [rune, size] = DecodeUtf8(s.substr(i));
    if (rune == kRuneError && size == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out.append(s.data() + start, i - start);
      AppendUnicodeEscape(out, static_cast<unsigned>(rune));
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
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
  AppendJsonString(out_, key, escape_html_);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s, escape_html_);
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
  out_ += json;
}

}  // namespace base
