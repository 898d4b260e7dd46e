// Type ids of the gob wire format and the descriptions of our own (local) struct types that the
// encoder announces and the decoder matches transmitted types against, field by field by name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace lambda::gob {

// A type as numbered on one stream. Ids below 65 are predefined; the sender numbers the others.
using TypeId = std::int32_t;

inline constexpr TypeId kBoolId = 1;
inline constexpr TypeId kIntId = 2;
inline constexpr TypeId kUintId = 3;
inline constexpr TypeId kFloatId = 4;
inline constexpr TypeId kBytesId = 5;
inline constexpr TypeId kStringId = 6;
inline constexpr TypeId kComplexId = 7;
inline constexpr TypeId kInterfaceId = 8;
inline constexpr TypeId kFirstUserId = 65;

// What a local field holds. Integers of every width travel alike, as signed or unsigned.
enum class LocalKind : std::uint8_t { kString, kBytes, kInt, kUint, kStruct, kStructSlice };

struct LocalStruct;

struct LocalField {
  std::string_view name;
  LocalKind kind;
  const LocalStruct* elem = nullptr;  // for kStruct and kStructSlice
};

// A struct type of ours. Described once as a constant; the encoder recognises it by address.
struct LocalStruct {
  std::string_view name;
  std::span<const LocalField> fields;
  std::string_view slice_name = {};  // the name announced for a slice of this type
};

}  // namespace lambda::gob
