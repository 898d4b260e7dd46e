// The grammar of env files (".env"): KEY=value statements with comments, an optional "export"
// prefix, quoted values and ${NAME} expansion of earlier definitions. Pure text in, map out.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace initializers {

// Variable name to value; a name defined twice keeps its later value.
using EnvMap = std::map<std::string, std::string, std::less<>>;

// Bound on the bytes that variable expansion may insert while parsing one file, so that a file
// whose definitions refer to each other repeatedly fails instead of growing without end.
inline constexpr std::size_t kMaxExpansionBytes = std::size_t{16} << 20;

// The definitions of `text` in file order, or the first syntax error:
//   "unexpected character %q in variable name near %q", "unterminated quoted value %s",
//   "zero length string", or "variable expansion exceeds 16777216 bytes".
// A trailing key with no separator is stored under the empty name. Expansion reads only earlier
// definitions of the same text, never the environment. Linear in the size of the input and output.
base::Result<EnvMap> ParseEnvText(std::string_view text);

}  // namespace initializers
