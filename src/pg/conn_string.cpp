// Reading connection strings into settings keys, and hiding their passwords in messages.
#include "pg/conn_string.h"

#include <string>

#include "pg/conn_url.h"
#include "pg/file_text.h"

namespace pg {
namespace {

bool IsSpace(char c) { return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos; }

// "\\" becomes "\" and "\'" becomes "'"; any other backslash stays as written.
std::string Unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '\\' || raw[i + 1] == '\'')) ++i;
    out.push_back(raw[i]);
  }
  return out;
}

// One keyword/value pair as the reader sees it: where its value starts and ends in the input.
struct Pair {
  std::string_view key;
  size_t value_begin = 0;  // offsets into the whole input
  size_t value_end = 0;
  size_t next = 0;  // where the next pair starts
  bool quoted = false;
};

enum class PairError { kNone, kNoEquals, kUnterminated, kBackslash };

// Reads the pair starting at `pos` (white space before it skipped by the caller).
PairError ReadPair(std::string_view s, size_t pos, Pair& pair) {
  size_t eq = s.find('=', pos);
  if (eq == std::string_view::npos) return PairError::kNoEquals;
  pair.key = TrimSpace(s.substr(pos, eq - pos));
  size_t v = eq + 1;
  while (v < s.size() && IsSpace(s[v])) ++v;
  if (v < s.size() && s[v] == '\'') {
    pair.quoted = true;
    pair.value_begin = v + 1;
    for (size_t i = v + 1; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '\'') {
        pair.value_end = i;
        pair.next = i + 1;
        return PairError::kNone;
      }
    }
    pair.value_end = s.size();
    pair.next = s.size();
    return PairError::kUnterminated;
  }
  pair.quoted = false;
  pair.value_begin = v;
  for (size_t i = v; i < s.size(); ++i) {
    if (s[i] == '\\') {
      if (i + 1 == s.size()) {
        pair.value_end = pair.next = s.size();
        return PairError::kBackslash;
      }
      ++i;
    } else if (IsSpace(s[i])) {
      pair.value_end = i;
      pair.next = i + 1;
      return PairError::kNone;
    }
  }
  pair.value_end = pair.next = s.size();
  return PairError::kNone;
}

size_t SkipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  return pos;
}

// Masks every value that the keyword reader would take for `password` or `sslpassword`, even in a
// string it rejects, so that spacing around "=", escaped quotes or a missing closing quote leave no
// part of a password visible.
std::string MaskKeywordPasswords(std::string_view s) {
  std::string out;
  size_t copied = 0;
  for (size_t pos = SkipSpace(s, 0); pos < s.size();) {
    Pair pair;
    PairError err = ReadPair(s, pos, pair);
    if (err == PairError::kNoEquals) break;
    if (pair.key == "password" || pair.key == "sslpassword") {
      out.append(s.substr(copied, pair.value_begin - copied));
      out.append("xxxxx");
      copied = pair.value_end;
    }
    if (err != PairError::kNone) break;
    pos = SkipSpace(s, pair.next);
  }
  out.append(s.substr(copied));
  return out;
}

// Masks the password of a URL-form string that does not parse: from the first ":" after "//" to
// the last "@", when the colon comes first.
std::string MaskUrlUserinfo(std::string_view s) {
  size_t start = s.find("//");
  size_t at = s.rfind('@');
  if (start == std::string_view::npos || at == std::string_view::npos) return std::string(s);
  size_t colon = s.find(':', start);
  if (colon == std::string_view::npos || colon >= at) return std::string(s);
  return std::string(s.substr(0, colon + 1)) + "xxxxxx" + std::string(s.substr(at));
}

// Every "password='...'" (to the next quote) becomes "password=xxxxx".
void HideQuotedPasswords(std::string& s) {
  constexpr std::string_view kKey = "password='";
  for (size_t pos = s.find(kKey); pos != std::string::npos; pos = s.find(kKey, pos + 1)) {
    size_t close = s.find('\'', pos + kKey.size());
    if (close == std::string::npos) break;
    s.replace(pos, close + 1 - pos, "password=xxxxx");
  }
}

// Every "password=" with the text up to the next space becomes "password=xxxxx".
void HideUnquotedPasswords(std::string& s) {
  constexpr std::string_view kKey = "password=";
  for (size_t pos = s.find(kKey); pos != std::string::npos; pos = s.find(kKey, pos + 1)) {
    size_t end = s.find(' ', pos + kKey.size());
    if (end == std::string::npos) end = s.size();
    s.replace(pos, end - pos, "password=xxxxx");
  }
}

// Every ":" followed by characters other than ":" and "@" and then "@" becomes ":xxxxxx@".
void HideUserinfoPasswords(std::string& s) {
  for (size_t pos = s.find(':'); pos != std::string::npos; pos = s.find(':', pos + 1)) {
    size_t end = s.find_first_of(":@", pos + 1);
    if (end == std::string::npos) break;
    if (s[end] == '@' && end > pos + 1) s.replace(pos, end + 1 - pos, ":xxxxxx@");
  }
}

}  // namespace

std::string SettingsKey(std::string_view key) {
  return key == "dbname" ? std::string("database") : std::string(key);
}

ParseResult<ConnectionSettings> ParseKeywordValue(std::string_view s) {
  auto fail = [](std::string reason) {
    return std::unexpected(ParseFailure{"failed to parse as DSN", std::move(reason)});
  };
  if (s.find('\0') != std::string_view::npos) return fail("invalid dsn");
  ConnectionSettings settings;
  for (size_t pos = SkipSpace(s, 0); pos < s.size(); pos = SkipSpace(s, pos)) {
    Pair pair;
    switch (ReadPair(s, pos, pair)) {
      case PairError::kNone:
        break;
      case PairError::kNoEquals:
        return fail("invalid dsn");
      case PairError::kUnterminated:
        return fail("unterminated quoted string in connection info string");
      case PairError::kBackslash:
        return fail("invalid backslash");
    }
    if (pair.key.empty()) return fail("invalid dsn");
    settings[SettingsKey(pair.key)] =
        Unescape(s.substr(pair.value_begin, pair.value_end - pair.value_begin));
    pos = pair.next;
  }
  return settings;
}

ParseResult<ConnectionSettings> ParseConnString(std::string_view s) {
  if (!IsUrlForm(s)) return ParseKeywordValue(s);
  auto fail = [](std::string reason) {
    return std::unexpected(ParseFailure{"failed to parse as URL", std::move(reason)});
  };
  auto url = ParseConnUrl(s);
  if (!url) return fail(url.error().message());
  ConnectionSettings settings;
  if (url->has_userinfo) {
    settings["user"] = url->user;
    if (url->has_password) settings["password"] = url->password;
  }
  auto hosts = SplitUrlHosts(url->host);
  if (!hosts) return fail(HidePassword(hosts.error().message()));
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : ",") + part;
    return out;
  };
  // An authority without hosts ("postgres:///db") leaves the default host in place.
  if (!hosts->hosts.empty()) settings["host"] = join(hosts->hosts);
  if (!hosts->ports.empty()) settings["port"] = join(hosts->ports);
  if (size_t b = url->path.find_first_not_of('/'); b != std::string::npos) {
    settings["database"] = url->path.substr(b);
  }
  std::map<std::string, bool, std::less<>> seen;
  for (const auto& [name, value] : url->query) {
    if (seen[name]) continue;  // the first value of each name counts
    seen[name] = true;
    settings[SettingsKey(name)] = value;
  }
  return settings;
}

std::string HidePassword(std::string_view s) {
  if (IsUrlForm(s)) {
    if (auto url = ParseConnUrl(s)) return SerializeHidingPassword(*url, "xxxxx");
  }
  std::string out = MaskKeywordPasswords(s);
  if (IsUrlForm(out)) out = MaskUrlUserinfo(out);
  HideQuotedPasswords(out);
  HideUnquotedPasswords(out);
  HideUserinfoPasswords(out);
  return out;
}

}  // namespace pg
