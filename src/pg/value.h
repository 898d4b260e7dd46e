// Values passed beside SQL text as statement arguments.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/time.h"

namespace pg {

struct Null {
  friend bool operator==(Null, Null) = default;
};

// A byte string (bytea); text travels as std::string.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// NULL, bool, int8 (signed or unsigned source), float8, text, bytea, timestamptz.
using Value = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Bytes,
                           base::Instant>;

}  // namespace pg
