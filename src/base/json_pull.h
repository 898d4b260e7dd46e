// A pull reader over the first JSON value of a text: one token at a time, without building a
// document, with the syntax checks and error texts of ParseJson. Nesting is tracked on an explicit
// stack bounded by kMaxJsonDepth, so no input drives recursion and a value can be skipped without
// allocating. Decoders of outside input read what they need through it and skip the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// A value nested inside more than this many arrays and objects is a syntax error.
inline constexpr std::size_t kMaxJsonDepth = 1000;

enum class JsonToken : std::uint8_t {
  kNull,
  kBool,
  kNumber,
  kString,
  kBeginArray,
  kEndArray,
  kBeginObject,
  kEndObject,
  kKey,  // an object member's name, its ":" read; the member's value follows
};

// "null", "bool", "number", "string", "array", "object" as decoding errors name a value.
std::string_view JsonTokenTypeName(JsonToken token);

// Decodes the bytes between the quotes of a string that JsonPull accepted into `out` (replacing
// its contents): escapes resolved, bytes that are not valid UTF-8 and unpaired surrogate escapes
// replaced by U+FFFD.
void DecodeJsonString(std::string_view raw, std::string& out);

class JsonPull {
 public:
  explicit JsonPull(std::string_view input) : in_(input) {}

  // Reads the next token of the first value. Must not be called once done(). Fails with the
  // syntax error at the first byte that cannot continue the value.
  Result<JsonToken> Next();

  // Skips the rest of the value whose first token `first` was just read (nothing for a scalar),
  // checking its syntax; allocates nothing beyond the nesting stack.
  Status SkipRest(JsonToken first);
  // Reads and skips one whole value.
  Status SkipValue();

  // The number of members (or items) of the object (or array) whose first token was just read,
  // found by reading ahead on a copy; lets a decoder reserve exactly what it will fill.
  Result<std::size_t> CountRest() const;

  // Decoders of outside input spend, before they allocate room for elements, what those will
  // cost in memory; once `bytes` are exceeded every Spend fails. Unlimited unless set.
  void set_memory_budget(std::size_t bytes) { budget_ = bytes; }
  Status Spend(std::size_t bytes);

  // The first value has been read completely.
  bool done() const { return done_; }
  // Bytes read so far (leading white space included).
  std::size_t pos() const { return pos_; }
  std::string_view input() const { return in_; }

  // Of the last token: a bool's value; a number's literal text; a string's or key's raw bytes
  // between the quotes.
  bool boolean() const { return bool_; }
  std::string_view raw() const { return raw_; }
  void DecodeString(std::string& out) const { DecodeJsonString(raw_, out); }

 private:
  enum class Expect : std::uint8_t { kValue, kFirstItem, kNextItem, kFirstMember, kNextMember };

  Result<JsonToken> Value();
  Result<JsonToken> Key();
  void AfterValue();
  JsonToken Close(JsonToken end);
  void SkipSpace();
  Status ScanString();
  Status ScanLiteral(std::string_view word);
  Status ScanNumber();
  Status ScanHex4();
  std::unexpected<Error> Eof() const;
  std::unexpected<Error> Invalid(unsigned char c, std::string_view context) const;

  std::string_view in_;
  std::size_t pos_ = 0;
  // One entry per open container: true for an object.
  std::vector<bool> stack_;
  Expect expect_ = Expect::kValue;
  bool done_ = false;
  bool bool_ = false;
  std::string_view raw_;
  std::size_t budget_ = static_cast<std::size_t>(-1);
  std::size_t spent_ = 0;
};

// The "json: cannot unmarshal X into field W of type T" error for a value whose first token is
// `token` (`raw` is a number's literal, named in the message).
Error JsonTokenTypeError(JsonToken token, std::string_view raw, std::string_view where,
                         std::string_view type);

// Decoding records from a JsonPull. A value of the wrong type is skipped and its error kept in
// `mismatch` when it is the first; decoding goes on, so that a syntax error later in the document
// still decides the outcome. Only syntax errors are returned. Null leaves a target unchanged.
using JsonMismatch = std::optional<Error>;

// The index in `names` of the field a member key selects: the exact name, else the first name equal
// ignoring letter case; -1 when none.
int MatchField(std::string_view key, std::span<const std::string_view> names);

// True when `t` begins an object to read; false for null and for any other value, which is a
// mismatch (of type "object") and skipped.
Result<bool> PullObject(JsonPull& r, JsonToken t, std::string_view where, JsonMismatch& mismatch);

// Reads the members of the object just begun: `member(index, value token)` for each key that
// selects one of `names` (MatchField), the other members skipped. `member` returns a Status.
template <typename Member>
Status PullMembers(JsonPull& r, std::span<const std::string_view> names, Member member) {
  std::string key;
  while (true) {
    POSTS_TRY_ASSIGN(JsonToken token, r.Next());
    if (token == JsonToken::kEndObject) return {};
    r.DecodeString(key);
    int i = MatchField(key, names);
    POSTS_TRY_ASSIGN(JsonToken value, r.Next());
    if (i < 0) {
      POSTS_TRY(r.SkipRest(value));
      continue;
    }
    POSTS_TRY(member(static_cast<std::size_t>(i), value));
  }
}

Status PullString(JsonPull& r, JsonToken t, std::string& out, std::string_view where,
                  JsonMismatch& mismatch);
Status PullBool(JsonPull& r, JsonToken t, bool& out, std::string_view where,
                JsonMismatch& mismatch);
Status PullInt64(JsonPull& r, JsonToken t, std::int64_t& out, std::string_view where,
                 JsonMismatch& mismatch);

// What a map member costs where it ends up: its entry here and, for a request's headers, a node of
// the header map with its list (measured: about 220 bytes for a header name and one value).
inline constexpr std::size_t kJsonMapEntryCost = 192;

using JsonStringMap = std::vector<std::pair<std::string, std::string>>;
using JsonStringListMap = std::vector<std::pair<std::string, std::vector<std::string>>>;
// An object of strings (or of lists of strings) appended to `out`, repeated keys included: once
// the whole value has been read, KeepLastValues merges them (one pass per map, however often the
// map's member repeats). Each member spends kJsonMapEntryCost of the reader's budget and each
// list item sizeof(std::string).
Status PullStringMap(JsonPull& r, JsonToken t, JsonStringMap& out, std::string_view where,
                     JsonMismatch& mismatch);
Status PullStringListMap(JsonPull& r, JsonToken t, JsonStringListMap& out, std::string_view where,
                         JsonMismatch& mismatch);
// An object whose values are kept as their JSON text, checked but not decoded.
Status PullRawMap(JsonPull& r, JsonToken t, JsonStringMap& out, std::string_view where,
                  JsonMismatch& mismatch);

// Keeps the first position of each key and the value of its last occurrence, dropping the other
// entries; the order of the kept entries is unchanged. O(n log n), allocating 4 bytes per entry.
// Defined for std::string and std::vector<std::string> values.
template <typename V>
void KeepLastValues(std::vector<std::pair<std::string, V>>& entries);

}  // namespace base
