// Decoding JSON objects into structs through one table per struct: each entry names a member as
// documents spell it and, on the same line, says where its value goes and how it is read, so names
// and destinations cannot drift apart.
//
//   constexpr auto kPointFields = base::JsonFields<Point>(
//       "Point", {{"x", base::PullInto<&Point::x, base::PullInt64>},
//                 {"label", base::PullInto<&Point::label, base::PullString>}});
//   ... base::PullFields(reader, kPointFields, point, mismatch);
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/json_pull.h"

namespace base {

// Reads the value whose first token is `t` into `out`, as PullString and its kin do: `where` names
// the member in a mismatch ("Type.name"), which is kept in `mismatch` while reading goes on.
template <typename T>
using JsonRead = Status (*)(JsonPull& r, JsonToken t, T& out, std::string_view where,
                            JsonMismatch& mismatch);

template <typename T>
struct JsonField {
  std::string_view name;
  JsonRead<T> read;
};

namespace json_fields_internal {
template <typename>
struct MemberOf;
template <typename C, typename M>
struct MemberOf<M C::*> {
  using Class = C;
};
}  // namespace json_fields_internal

// The reader of one struct member: `kPull` (PullString, PullInt64, a nested struct's PullStruct or
// any function of the JsonRead shape) applied to member `kMember`.
template <auto kMember, auto kPull>
Status PullInto(JsonPull& r, JsonToken t,
                typename json_fields_internal::MemberOf<decltype(kMember)>::Class& out,
                std::string_view where, JsonMismatch& mismatch) {
  return kPull(r, t, out.*kMember, where, mismatch);
}

// The fields of struct T: its type name as mismatches show it, and the entries' names and readers
// kept in two arrays (built from the one table, so they stay aligned) for MatchField.
template <typename T, std::size_t N>
struct JsonFieldTable {
  using Record = T;
  std::string_view type;
  std::array<std::string_view, N> names;
  std::array<JsonRead<T>, N> reads;
};

// Builds a table at compile time: JsonFields<T>("T", {{"name", reader}, ...}).
template <typename T, std::size_t N>
consteval JsonFieldTable<T, N> JsonFields(std::string_view type, const JsonField<T> (&fields)[N]) {
  JsonFieldTable<T, N> table{type, {}, {}};
  for (std::size_t i = 0; i < N; ++i) {
    table.names[i] = fields[i].name;
    table.reads[i] = fields[i].read;
  }
  return table;
}

// Reads the members of the object just begun into `out`: each key that selects an entry
// (MatchField: the exact name, else ignoring letter case) is read by the entry's reader with
// `where` "<type>.<name>"; other members are skipped. Only syntax errors are returned.
template <typename T, std::size_t N>
Status PullFields(JsonPull& r, const JsonFieldTable<T, N>& table, T& out, JsonMismatch& mismatch) {
  std::string key;
  std::string where;  // one buffer for every member's "<type>.<name>"
  while (true) {
    POSTS_TRY_ASSIGN(JsonToken token, r.Next());
    if (token == JsonToken::kEndObject) return {};
    r.DecodeString(key);
    int i = MatchField(key, table.names);
    POSTS_TRY_ASSIGN(JsonToken value, r.Next());
    if (i < 0) {
      POSTS_TRY(r.SkipRest(value));
      continue;
    }
    const auto field = static_cast<std::size_t>(i);
    where.assign(table.type).append(".").append(table.names[field]);
    POSTS_TRY(table.reads[field](r, value, out, where, mismatch));
  }
}

// A struct-valued member read through its table: null leaves it as it is, an object is read with
// PullFields, any other value is a mismatch (of type "object") and skipped. `kTable` is a
// JsonFieldTable with static storage.
template <const auto& kTable>
Status PullStruct(JsonPull& r, JsonToken t,
                  typename std::remove_cvref_t<decltype(kTable)>::Record& out,
                  std::string_view where, JsonMismatch& mismatch) {
  POSTS_TRY_ASSIGN(bool object, PullObject(r, t, where, mismatch));
  if (!object) return {};
  return PullFields(r, kTable, out, mismatch);
}

}  // namespace base
