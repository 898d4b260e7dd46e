// Statement arguments as Bind parameters: each value in the format and byte form the parameter's
// type takes (text unchanged in text format, instants as binary timestamptz, integers as binary
// int8, NULL), and the types the "exec" mode declares for values sent without preparation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "pg/value.h"
#include "pg/wire/frontend.h"

namespace pg {

// Encoded parameters, reusable across statements: the views in `values` point into `storage` or
// into the arguments themselves, so both must outlive the Bind.
struct EncodedParams {
  std::vector<int16_t> formats;
  std::vector<BindValue> values;
  std::string storage;

  void Clear() {
    formats.clear();
    values.clear();
    storage.clear();
  }
};

// Encodes `args` for parameters of the types `param_oids` (same length; 0 means "as the value
// says"). Fails with a client error, encoding nothing, when a value cannot be sent as its
// parameter's type (an integer out of the type's range, for example).
base::Status EncodeParams(std::span<const Value> args, std::span<const uint32_t> param_oids,
                          EncodedParams& out);

// The parameter type declared for `value` when no description is at hand: unknown (0) for NULL
// and text, so the server infers the type from the statement; the value's own type otherwise.
uint32_t ParamOidFor(const Value& value);

}  // namespace pg
