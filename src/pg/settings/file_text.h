// Reading the client's small local files (service file, password file, certificates and keys).
#pragma once

#include <string>

#include "base/error.h"

namespace pg {

// The whole content of the file at `path`. Errors read "open <path>: <reason>" or
// "read <path>: <reason>"; files above 16 MiB are refused as "read <path>: file too large".
base::Result<std::string> ReadFileText(const std::string& path);

// Splits text into lines at "\n"; a last line without "\n" counts too.
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace pg
