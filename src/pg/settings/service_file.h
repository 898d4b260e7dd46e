// The connection service file: named sections of key=value lines.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pg {

// Section name -> its keys; when several sections bear one name, the last counts.
using ServiceSections = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// Reads the service file at `path`: lines trimmed of white space, empty and "#" lines skipped,
// "[name]" opens a section, any other line is "key=value" split at its first "=" with both halves
// trimmed. A file that can't be read, or holds a line without "=", an empty key, a key before the
// first section or a NUL byte, fails with "failed to read service file: <path>".
base::Result<ServiceSections> ReadServiceFile(const std::string& path);

}  // namespace pg
