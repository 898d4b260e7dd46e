// Arguments written into SQL text for the simple query protocol: the one place where values enter
// statement text, so every value is quoted the standard safe way (string constants with quotes
// doubled, E'' with backslashes doubled when the server does not treat backslashes literally) and
// placeholders inside literals, quoted identifiers and comments are left alone.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pg/value.h"

namespace pg {

// `sql` with every placeholder $n outside string constants, quoted identifiers, dollar-quoted
// strings and comments replaced by argument n. `standard_conforming_strings` is the server's
// setting ("on" when empty is not known: false selects the E'' form, safe under either setting).
// Fails with a client error when a placeholder has no argument or an argument is never used
// ("expected %d arguments, got %d"), or when text holds a zero byte, which no SQL text can carry.
base::Result<std::string> InlineArguments(std::string_view sql, std::span<const Value> args,
                                          bool standard_conforming_strings);

// A string constant holding `text` (no zero byte allowed).
base::Result<std::string> QuoteLiteral(std::string_view text, bool standard_conforming_strings);

}  // namespace pg
