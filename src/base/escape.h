// Text from outside made safe to show in a log line or an error message: control characters
// cannot end a line, move the cursor or recolour a terminal, and bytes that are not UTF-8 show as
// their value. Two spellings share the rules: Go's %q (for messages that quote a value) and the
// database log's (which leaves backslashes and quotes alone, so ordinary text is unchanged).
#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends `s` with every control character (C0, DEL, C1) and the Unicode line and paragraph
// separators written as \n, \t, ..., \xXX or \uXXXX, every byte that is not valid UTF-8 as \xXX,
// and backslashes and double quotes escaped; other characters as they are.
void AppendEscaped(std::string& out, std::string_view s);
// The same between double quotes, as Go's %q writes a string.
std::string Quote(std::string_view s);

// Appends `text` with every control character escaped: line feed, carriage return and tab as
// "\n", "\r", "\t"; other C0 bytes and DEL as "\xNN"; C1 controls and the line and paragraph
// separators U+2028/U+2029 as "\uNNNN"; each byte that is not valid UTF-8 as "\xNN". Backslashes
// and quotes stay as they are. With `keep_layout`, line feed and tab are kept as written
// (statement texts the program itself wrote).
void AppendLogText(std::string& out, std::string_view text, bool keep_layout = false);
// `text` as AppendLogText writes it.
std::string LogText(std::string_view text);

}  // namespace base
