// Shape checks of the API's answer documents: one-member objects holding a post, a list of posts,
// a message or an error. Each check returns what is wrong, or "" when the document is right.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "base/json_reader.h"

namespace load_test {

using base::JsonValue;

struct PostText {
  std::string title;
  std::string body;
  bool operator==(const PostText&) const = default;
};

// The value of the only member of `doc`, which must be named `key`; nullptr otherwise.
inline const JsonValue* OnlyMember(const JsonValue& doc, std::string_view key) {
  if (doc.type() != JsonValue::Type::kObject || doc.members().size() != 1) return nullptr;
  return doc.members()[0].first == key ? &doc.members()[0].second : nullptr;
}

inline std::optional<std::uint64_t> ParseId(std::string_view text) {
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id == 0) return std::nullopt;
  return id;
}

inline bool IsRfc3339(const std::string& text) {
  static const std::regex kInstant(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))");
  return std::regex_match(text, kInstant);
}

// A live post: exactly ID, CreatedAt, UpdatedAt, DeletedAt (null), Title, Body in this order.
// Its id goes to `id`.
inline std::string PostShapeError(const JsonValue& post, std::uint64_t& id) {
  static constexpr std::array<std::string_view, 6> kMembers = {
      "ID", "CreatedAt", "UpdatedAt", "DeletedAt", "Title", "Body"};
  if (post.type() != JsonValue::Type::kObject || post.members().size() != kMembers.size()) {
    return "a post is not an object of six members";
  }
  const auto& m = post.members();
  for (size_t i = 0; i < kMembers.size(); ++i) {
    if (m[i].first != kMembers[i]) return "post member " + std::to_string(i) + " is " + m[i].first;
  }
  auto parsed = ParseId(m[0].second.text());
  if (m[0].second.type() != JsonValue::Type::kNumber || !parsed)
    return "ID is not a positive number";
  id = *parsed;
  for (int i : {1, 2}) {
    if (m[i].second.type() != JsonValue::Type::kString || !IsRfc3339(m[i].second.text())) {
      return m[i].first + " is not an RFC 3339 instant";
    }
  }
  if (!m[3].second.is_null()) return "DeletedAt of a live post is not null";
  if (m[4].second.type() != JsonValue::Type::kString ||
      m[5].second.type() != JsonValue::Type::kString) {
    return "Title or Body is not a string";
  }
  return "";
}

inline PostText TextOf(const JsonValue& post) {
  return {post.members()[4].second.text(), post.members()[5].second.text()};
}

// {"post":{...}} with the given id (0: any) and text.
inline std::string PostAnswerError(const JsonValue& doc, std::uint64_t want_id,
                                   const PostText& want, std::uint64_t& id) {
  const JsonValue* post = OnlyMember(doc, "post");
  if (post == nullptr) return "not a one-member object \"post\"";
  if (std::string why = PostShapeError(*post, id); !why.empty()) return why;
  if (want_id != 0 && id != want_id) return "the post has ID " + std::to_string(id);
  if (TextOf(*post) != want) return "the post's Title or Body differs from what was sent";
  return "";
}

// A PostgreSQL error report as the answer's "error" member: its 17 fields in order, with `code`.
inline std::string ServerErrorAnswerError(const JsonValue& doc, std::string_view code) {
  static constexpr std::array<std::string_view, 17> kFields = {
      "Severity",         "Code",           "Message", "Detail",     "Hint",      "Position",
      "InternalPosition", "InternalQuery",  "Where",   "SchemaName", "TableName", "ColumnName",
      "DataTypeName",     "ConstraintName", "File",    "Line",       "Routine"};
  const JsonValue* error = OnlyMember(doc, "error");
  if (error == nullptr || error->type() != JsonValue::Type::kObject) {
    return "not a one-member object \"error\"";
  }
  const auto& m = error->members();
  if (m.size() != kFields.size()) return "the error has " + std::to_string(m.size()) + " fields";
  for (size_t i = 0; i < kFields.size(); ++i) {
    if (m[i].first != kFields[i]) return "error field " + std::to_string(i) + " is " + m[i].first;
    bool number =
        kFields[i] == "Position" || kFields[i] == "InternalPosition" || kFields[i] == "Line";
    if (m[i].second.type() != (number ? JsonValue::Type::kNumber : JsonValue::Type::kString)) {
      return "error field " + m[i].first + " has the wrong type";
    }
  }
  if (m[1].second.text() != code) return "error Code is " + m[1].second.text();
  return "";
}

}  // namespace load_test
