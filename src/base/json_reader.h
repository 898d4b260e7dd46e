// JSON input: a small document tree plus the matching rules the service decodes records with.
// Strings are decoded with every byte that is not valid UTF-8 and every unpaired surrogate escape
// replaced by U+FFFD. Only the first value of the input is read; what follows it is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_pull.h"

namespace base {

class JsonValue {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, JsonValue>;

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool boolean() const { return bool_; }
  // The decoded string, or a number's literal text.
  const std::string& text() const { return text_; }
  const std::vector<JsonValue>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // "string", "number", "object", ... as decoding errors name them.
  std::string_view TypeName() const;

 private:
  friend Result<JsonValue> ParseJson(std::string_view input, std::size_t* consumed);
  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
};

// Parses the first JSON value of `input` (leading white space allowed, anything after the value
// ignored), with the syntax rules and errors of JsonPull: a value nested in more than
// kMaxJsonDepth containers fails. `consumed`, if given, receives the bytes read. The tree costs
// about 100 bytes per value: decoders of outside input read through JsonPull instead.
Result<JsonValue> ParseJson(std::string_view input, std::size_t* consumed = nullptr);

// Typed reads that fail with a decoding error naming `where` (as "Record.field") and the types.
// A null value leaves the target unchanged and succeeds.
Status ReadString(const JsonValue& v, std::string& out, std::string_view where);
Status ReadBool(const JsonValue& v, bool& out, std::string_view where);
Status ReadInt64(const JsonValue& v, std::int64_t& out, std::string_view where);
Status ReadInt32(const JsonValue& v, std::int32_t& out, std::string_view where);
// The "cannot unmarshal X into field W of type T" error.
Error JsonTypeError(const JsonValue& v, std::string_view where, std::string_view type);

}  // namespace base
