// Compact JSON output appended to a caller's string. Escaping is fixed byte for byte: quote and
// backslash escaped, \n \r \t, other control bytes as \u00xx, U+2028/U+2029 escaped, each byte that
// is not valid UTF-8 as \ufffd, and "<", ">", "&" as \u003c, \u003e, \u0026 when HTML escaping is
// on.
//
// A writer can also produce its JSON text already escaped as the contents of a JSON string (the
// bytes between the quotes, as AppendJsonString without HTML escaping would write them), so that
// a JSON document which carries another one as a string value is produced in one pass.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

void AppendJsonString(std::string& out, std::string_view s, bool escape_html);

// Appends what AppendJsonString(out, s, false) would write between the quotes. Linear in `s`;
// a run of bytes that need no escape is copied at once.
void AppendJsonStringContents(std::string& out, std::string_view s);

// The JSON text whose embedded form (as an embedded JsonWriter writes it) is `escaped`: that form
// only puts a backslash before each quote and backslash of a text JsonWriter wrote.
std::string JsonTextOfEmbedded(std::string_view escaped);

// The kind of the error that a value's writer returns when the output passed the writer's size
// limit (JsonWriter::set_size_limit).
inline constexpr ErrorKind kJsonSizeLimitKind = "JsonSizeLimit";

// Streams one JSON value; commas and colons are placed automatically. Nesting up to 64 levels.
// Not thread-safe; allocates only through `out`.
class JsonWriter {
 public:
  // `embedded`: what is appended to `out` is the JSON text escaped as a JSON string's contents.
  JsonWriter(std::string& out, bool escape_html, bool embedded = false)
      : out_(out), escape_html_(escape_html), embedded_(embedded) {}

  // A hint: about `bytes` more are coming, so `out` grows once.
  void Reserve(std::size_t bytes);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  // A member at once: its key (a record's field name, needing no escape: printable ASCII without
  // quote, backslash, "<", ">" or "&") and its value, in one write where the value allows.
  // PlainMember's value is JSON text that needs no escape in either spelling (a number, true, false
  // or null); PlainStringMember's a string as PlainString takes.
  void StringMember(std::string_view key, std::string_view s);
  void PlainMember(std::string_view key, std::string_view json);
  void PlainStringMember(std::string_view key, std::string_view s);
  // A string none of whose bytes needs an escape (printable ASCII without quote, backslash, "<",
  // ">" or "&"), such as a formatted instant: copied without being scanned.
  void PlainString(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Bool(bool v);
  void Null();
  // Inserts already-encoded JSON as one value.
  void Raw(std::string_view json);

  std::string& out() { return out_; }
  const std::string& out() const { return out_; }
  bool escape_html() const { return escape_html_; }
  bool embedded() const { return embedded_; }
  // Bytes that the embedded form added to the JSON text so far (0 when not embedded): the text
  // itself is out().size() minus this, less what `out` held before.
  std::size_t embedded_added() const { return added_; }
  // A bound on `out`'s size that writers of long values (lists) check between elements, to stop
  // early with a kJsonSizeLimitKind error once over_limit(). Unlimited by default.
  void set_size_limit(std::size_t bytes) { size_limit_ = bytes; }
  bool over_limit() const { return out_.size() > size_limit_; }

 private:
  // Appends what `fill` stores from the pointer it is given (at most `most` bytes) and returns
  // the end of: one capacity check per value, the string then cut to what was written. Emit puts
  // the value's separator first.
  template <typename Fill>
  void Write(std::size_t most, Fill fill);
  template <typename Fill>
  void Emit(std::size_t most, Fill fill);
  // A quote as the output spells it: \" when embedded.
  char* PutQuote(char* p);
  // "key": as the output spells it; at most key.size() + 5 bytes.
  char* PutKey(char* p, std::string_view key);
  void KeyedString(const std::string_view* key, std::string_view s);
  // Whether the next value needs a comma before it; records that the level has a value.
  bool SeparatorNeeded();
  void Open(char bracket);

  std::string& out_;
  bool escape_html_;
  bool embedded_;
  std::size_t added_ = 0;
  std::size_t size_limit_ = static_cast<std::size_t>(-1);
  std::uint64_t has_items_ = 0;  // bit per open level: a value was written at that level
  int depth_ = 0;
  bool after_key_ = false;
};

// The writes of plain members and values, inline: a literal key is then copied as a constant.

template <typename Fill>
inline void JsonWriter::Write(std::size_t most, Fill fill) {
  const std::size_t size = out_.size();
  out_.resize_and_overwrite(size + most, [&](char* base, std::size_t) {
    return static_cast<std::size_t>(fill(base + size) - base);
  });
}

template <typename Fill>
inline void JsonWriter::Emit(std::size_t most, Fill fill) {
  const bool comma = SeparatorNeeded();
  Write(most + 1, [&](char* p) {
    if (comma) *p++ = ',';
    return fill(p);
  });
}

inline char* JsonWriter::PutQuote(char* p) {
  if (embedded_) {
    *p++ = '\\';
    ++added_;
  }
  *p++ = '"';
  return p;
}

inline bool JsonWriter::SeparatorNeeded() {
  if (after_key_) {
    after_key_ = false;
    return false;
  }
  if (depth_ == 0) return false;
  const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
  const bool needed = (has_items_ & bit) != 0;
  has_items_ |= bit;
  return needed;
}

inline char* JsonWriter::PutKey(char* p, std::string_view key) {
  p = PutQuote(p);
  std::memcpy(p, key.data(), key.size());
  p = PutQuote(p + key.size());
  *p++ = ':';
  return p;
}

inline void JsonWriter::PlainMember(std::string_view key, std::string_view json) {
  Emit(key.size() + 5 + json.size(), [&](char* p) {
    p = PutKey(p, key);
    std::memcpy(p, json.data(), json.size());
    return p + json.size();
  });
}

inline void JsonWriter::PlainStringMember(std::string_view key, std::string_view s) {
  Emit(key.size() + 9 + s.size(), [&](char* p) {
    p = PutQuote(PutKey(p, key));
    std::memcpy(p, s.data(), s.size());
    return PutQuote(p + s.size());
  });
}

inline void JsonWriter::PlainString(std::string_view s) {
  Emit(s.size() + 4, [&](char* p) {
    p = PutQuote(p);
    std::memcpy(p, s.data(), s.size());
    return PutQuote(p + s.size());
  });
}

}  // namespace base
