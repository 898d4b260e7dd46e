/*
 * Builds a JsonValue tree from JsonPull's tokens and reads typed fields back out of it. ParseJson
 * pulls tokens until the reader reports the first value done, keeping pointers to the open
 * containers. The Read functions check a value's type and, on a mismatch, fail with the error
 * JsonTypeError builds. On null or on failure they leave the target unchanged.
 */
#include "base/json_reader.h"

#include <charconv>

namespace base {

std::string_view JsonValue::TypeName() const {
  switch (type_) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  // Reached only when type_ holds a value outside the enum's named ones.
  return "value";
}

// Builds the tree with an explicit stack of open containers; the reader bounds their number.
Result<JsonValue> ParseJson(std::string_view input, std::size_t* consumed) {
  JsonPull reader(input);
  JsonValue root;
  // These pointers stay valid: values are only appended to the innermost open container, so no
  // vector that holds an open container grows while it is open.
  std::vector<JsonValue*> open;
  JsonValue* slot = &root;  // where the next value goes
  do {
    POSTS_TRY_ASSIGN(JsonToken token, reader.Next());
    switch (token) {
      case JsonToken::kKey: {
        // Nothing is filled in yet: the value token that follows the key fills the member through
        // slot.
        auto& member = open.back()->members_.emplace_back();
        reader.DecodeString(member.first);
        slot = &member.second;
        continue;
      }
      case JsonToken::kEndArray:
      case JsonToken::kEndObject:
        open.pop_back();
        continue;
      default:
        break;
    }
    // In an array each value gets a new item. In an object, slot already points at the member
    // added for the key, and at the top level it points at root.
    if (!open.empty() && open.back()->type_ == JsonValue::Type::kArray) {
      slot = &open.back()->items_.emplace_back();
    }
    switch (token) {
      case JsonToken::kNull:
        // The slot keeps its default type, kNull.
        break;
      case JsonToken::kBool:
        slot->type_ = JsonValue::Type::kBool;
        slot->bool_ = reader.boolean();
        break;
      case JsonToken::kNumber:
        slot->type_ = JsonValue::Type::kNumber;
        slot->text_.assign(reader.raw());
        break;
      case JsonToken::kString:
        slot->type_ = JsonValue::Type::kString;
        reader.DecodeString(slot->text_);
        break;
      case JsonToken::kBeginArray:
        slot->type_ = JsonValue::Type::kArray;
        open.push_back(slot);
        break;
      case JsonToken::kBeginObject:
        slot->type_ = JsonValue::Type::kObject;
        open.push_back(slot);
        break;
      default:
        break;
    }
  } while (!reader.done());
  if (consumed) *consumed = reader.pos();
  return root;
}

Error JsonTypeError(const JsonValue& v, std::string_view where, std::string_view type) {
  std::string what(v.TypeName());
  // The literal is named in the message, e.g. "json: cannot unmarshal number 1.5 into field W of
  // type int64".
  if (v.type() == JsonValue::Type::kNumber) what += " " + v.text();
  return Error("json: cannot unmarshal " + what + " into field " + std::string(where) +
                   " of type " + std::string(type),
               "UnmarshalTypeError");
}

Status ReadString(const JsonValue& v, std::string& out, std::string_view where) {
  if (v.is_null()) return {};
  if (v.type() != JsonValue::Type::kString)
    return std::unexpected(JsonTypeError(v, where, "string"));
  out = v.text();
  return {};
}

Status ReadBool(const JsonValue& v, bool& out, std::string_view where) {
  if (v.is_null()) return {};
  if (v.type() != JsonValue::Type::kBool) return std::unexpected(JsonTypeError(v, where, "bool"));
  out = v.boolean();
  return {};
}

template <typename Int>
static Status ReadInt(const JsonValue& v, Int& out, std::string_view where, std::string_view name) {
  if (v.is_null()) return {};
  if (v.type() != JsonValue::Type::kNumber) return std::unexpected(JsonTypeError(v, where, name));
  const std::string& t = v.text();
  Int value{};
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The whole literal must convert. "1.5" stops at '.', "1e3" stops at 'e', and 3000000000 for
  // int32 is out of range, so each of these becomes a type error.
  if (ec != std::errc() || ptr != t.data() + t.size()) {
    return std::unexpected(JsonTypeError(v, where, name));
  }
  out = value;
  return {};
}

Status ReadInt64(const JsonValue& v, std::int64_t& out, std::string_view where) {
  return ReadInt(v, out, where, "int64");
}

Status ReadInt32(const JsonValue& v, std::int32_t& out, std::string_view where) {
  return ReadInt(v, out, where, "int32");
}

}  // namespace base
