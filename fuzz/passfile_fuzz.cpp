// Fuzz target for the password file: any text and lookup key give a password or none, never a
// password with a line break or a NUL; and an entry written for the key with its colons and
// backslashes escaped, placed first, is the one found, byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pg/settings/passfile.h"

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void AppendEscaped(std::string& out, std::string_view field) {
  for (char c : field) {
    if (c == ':' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

// Input: host, port, database, user and password separated by "\t", then "\n" and the file text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t lf = in.find('\n');
  std::string_view first = in.substr(0, lf);
  std::string_view text = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);
  std::vector<std::string_view> fields;
  while (fields.size() < 4) {
    std::size_t tab = first.find('\t');
    fields.push_back(first.substr(0, tab));
    first = tab == std::string_view::npos ? std::string_view() : first.substr(tab + 1);
  }
  fields.push_back(first);
  const pg::PassfileKey key{fields[0], fields[1], fields[2], fields[3]};

  if (auto password = pg::FindPassfilePassword(text, key)) {
    if (password->find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
      __builtin_trap();
    }
  }

  // The written entry must survive the line rules: no NUL or line break inside, nothing the
  // trimming would take off its ends, and no leading "#".
  std::string_view password = fields[4];
  for (std::string_view f : fields) {
    if (f.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return 0;
  }
  if (!fields[0].empty() && (IsSpace(fields[0].front()) || fields[0].front() == '#')) return 0;
  if (!password.empty() && IsSpace(password.back())) return 0;
  std::string entry;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) entry.push_back(':');
    AppendEscaped(entry, fields[i]);
  }
  if (entry.empty() || IsSpace(entry.front()) || IsSpace(entry.back())) return 0;
  entry.push_back('\n');
  entry += text;
  auto found = pg::FindPassfilePassword(entry, key);
  if (!found || *found != password) __builtin_trap();
  return 0;
}
