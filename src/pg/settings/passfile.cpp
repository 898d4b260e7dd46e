// Password file lookup.
#include "pg/settings/passfile.h"

#include <vector>

#include "base/trim.h"
#include "pg/settings/file_text.h"

namespace pg {
namespace {

// The fields of one line; "\:" and "\\" are unescaped, other backslashes kept as written.
std::vector<std::string> SplitFields(std::string_view line) {
  // Starts with one empty field, so "a\:b:c" gives "a:b" and "c", a trailing ":" adds an empty
  // field, and "\x" stays "\x".
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ':' || line[i + 1] == '\\')) {
      fields.back().push_back(line[++i]);
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

bool Matches(const std::string& field, std::string_view value) {
  return field == "*" || field == value;
}

}  // namespace

std::optional<std::string> FindPassfilePassword(std::string_view text, const PassfileKey& key) {
  std::optional<std::string> password;
  // Once a password is found every later line is skipped, so the first match wins; trimming
  // happens before the "#" test, so indented comments are skipped too.
  ForEachLine(text, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (password || line.empty() || line.front() == '#') return;
    // A NUL byte would cut the password short on the wire.
    if (line.find('\0') != std::string_view::npos) return;
    std::vector<std::string> f = SplitFields(line);
    // "h:p:d:u:pa:ss" has six fields and is skipped: a colon in a password must be written "\:".
    if (f.size() != 5) return;
    if (Matches(f[0], key.host) && Matches(f[1], key.port) && Matches(f[2], key.database) &&
        Matches(f[3], key.user)) {
      password = std::move(f[4]);
    }
  });
  return password;
}

std::optional<std::string> LookupPassfile(const std::string& path, const PassfileKey& key) {
  auto text = ReadFileText(path);
  // The read error is dropped; an unreadable file acts like one without a match.
  if (!text) return std::nullopt;
  return FindPassfilePassword(*text, key);
}

}  // namespace pg
