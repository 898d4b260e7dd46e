// Text from outside (connection strings, server reports, statement arguments) made safe to show
// in a log line: control characters cannot end a line, move the cursor or recolour a terminal.
#pragma once

#include <string>
#include <string_view>

namespace pg {

// Appends `text` with every control character escaped: line feed, carriage return and tab as
// "\n", "\r", "\t"; other C0 bytes and DEL as "\xNN"; C1 controls and the line and paragraph
// separators U+2028/U+2029 as "\uNNNN"; each byte that is not valid UTF-8 as "\xNN". Backslashes
// stay as they are, so ordinary text is unchanged. With `keep_layout`, line feed and tab are
// kept as written (statement texts the program itself wrote).
void AppendLogText(std::string& out, std::string_view text, bool keep_layout = false);

// `text` as AppendLogText writes it.
std::string LogText(std::string_view text);

}  // namespace pg
