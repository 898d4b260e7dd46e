// The password file: "host:port:database:user:password" lines, "*" matching any value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pg {

struct PassfileKey {
  std::string_view host;  // "localhost" for a socket directory
  std::string_view port;  // decimal
  std::string_view database;
  std::string_view user;
};

// The password of the first entry of `text` whose first four fields each equal "*" or the key's
// value. Lines are trimmed; empty and "#" lines, and lines without exactly five fields, are
// skipped. Fields split at ":" not escaped; "\:" is a colon and "\\" a backslash in a field.
std::optional<std::string> FindPassfilePassword(std::string_view text, const PassfileKey& key);

// The same for the file at `path`; a file that can't be opened or read gives nothing.
std::optional<std::string> LookupPassfile(const std::string& path, const PassfileKey& key);

}  // namespace pg
