// Text quoted for error messages: a double-quoted string with backslash escapes, so that control
// characters, invalid bytes and quotes in the quoted text stay visible and unambiguous.
#pragma once

#include <string>
#include <string_view>

namespace initializers {

// Appends `text` to `out` between double quotes. Rules, applied per UTF-8 sequence:
// - '"' and '\' get a backslash before them;
// - printable characters (ASCII space and Unicode letters, marks, numbers, punctuation and
//   symbols) are copied as they are;
// - BEL, BS, FF, LF, CR, TAB and VT become \a \b \f \n \r \t \v;
// - other characters below U+0020 and DEL become \xNN, others up to U+FFFF \uNNNN, the rest
//   \UNNNNNNNN (lower-case hex digits);
// - a byte that does not start a valid UTF-8 sequence becomes \xNN.
void AppendQuoted(std::string& out, std::string_view text);

std::string Quoted(std::string_view text);

}  // namespace initializers
