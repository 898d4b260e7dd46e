// Compact JSON output appended to a caller's string. Escaping is fixed byte for byte: quote and
// backslash escaped, \n \r \t, other control bytes as \u00xx, U+2028/U+2029 escaped, each byte that
// is not valid UTF-8 as \ufffd, and "<", ">", "&" as \u003c, \u003e, \u0026 when HTML escaping is
// on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

void AppendJsonString(std::string& out, std::string_view s, bool escape_html);

// Streams one JSON value; commas and colons are placed automatically. Nesting up to 64 levels.
// Not thread-safe; allocates only through `out`.
class JsonWriter {
 public:
  JsonWriter(std::string& out, bool escape_html) : out_(out), escape_html_(escape_html) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Bool(bool v);
  void Null();
  // Inserts already-encoded JSON as one value.
  void Raw(std::string_view json);

  std::string& out() { return out_; }
  bool escape_html() const { return escape_html_; }

 private:
  void BeforeValue();

  std::string& out_;
  bool escape_html_;
  std::uint64_t has_items_ = 0;  // bit per open level: a value was written at that level
  int depth_ = 0;
  bool after_key_ = false;
};

}  // namespace base
