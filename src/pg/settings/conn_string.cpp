// Reading connection strings into settings keys, and hiding their passwords in messages.
#include "pg/settings/conn_string.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/trim.h"
#include "pg/settings/conn_url.h"
#include "pg/settings/file_text.h"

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
  pair.key = base::TrimSpace(s.substr(pos, eq - pos));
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

// The pairs that the keyword reader takes for `password` or `sslpassword`, even in a string it
// rejects: where each key starts and where its value lies.
struct PasswordPair {
  size_t key_begin;
  size_t value_begin;
  size_t value_end;
};

std::vector<PasswordPair> FindPasswordPairs(std::string_view s) {
  std::vector<PasswordPair> found;
  for (size_t pos = SkipSpace(s, 0); pos < s.size();) {
    Pair pair;
    PairError err = ReadPair(s, pos, pair);
    if (err == PairError::kNoEquals) break;
    if (pair.key == "password" || pair.key == "sslpassword") {
      found.push_back(
          {static_cast<size_t>(pair.key.data() - s.data()), pair.value_begin, pair.value_end});
    }
    if (err != PairError::kNone) break;
    pos = SkipSpace(s, pair.next);
  }
  return found;
}

// Masks every value of `pairs`, so that spacing around "=", escaped quotes or a missing closing
// quote leave no part of a password visible.
std::string MaskKeywordPasswords(std::string_view s, const std::vector<PasswordPair>& pairs) {
  std::string out;
  size_t copied = 0;
  for (const PasswordPair& pair : pairs) {
    out.append(s.substr(copied, pair.value_begin - copied));
    out.append("xxxxx");
    copied = pair.value_end;
  }
  out.append(s.substr(copied));
  return out;
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where the password keyword ("password" or "sslpassword" as a word of its own, in any case)
// that ends at `end` begins, or npos when there is none.
size_t PasswordKeywordEndingAt(std::string_view s, size_t end) {
  if (end < 8 || !base::EqualsIgnoreCase(s.substr(end - 8, 8), "password"))
    return std::string_view::npos;
  if (end < s.size() && IsWordChar(s[end])) return std::string_view::npos;
  size_t begin = end - 8;
  if (begin >= 3 && base::EqualsIgnoreCase(s.substr(begin - 3, 3), "ssl")) begin -= 3;
  if (begin > 0 && IsWordChar(s[begin - 1])) return std::string_view::npos;
  return begin;
}

// A password keyword that is not the key of one of `pairs` (a malformed pair such as "password
// SECRET" or "password:SECRET", a key in another case, a key after the point where the reader
// gave up) is followed by text that cannot be told apart from a password: returns where that text
// starts, after the keyword's separators, so that it is hidden up to the end; npos when there is
// no such keyword with text after it.
size_t FindLoosePassword(std::string_view s, const std::vector<PasswordPair>& pairs) {
  auto inside_value = [&](size_t pos) {
    for (const PasswordPair& pair : pairs) {
      if (pos >= pair.value_begin && pos < pair.value_end) return true;
    }
    return false;
  };
  auto is_key = [&](size_t pos) {
    for (const PasswordPair& pair : pairs) {
      if (pos == pair.key_begin) return true;
    }
    return false;
  };
  for (size_t end = 8; end <= s.size(); ++end) {
    size_t begin = PasswordKeywordEndingAt(s, end);
    if (begin == std::string_view::npos || is_key(begin) || inside_value(begin)) continue;
    size_t rest = end;
    while (rest < s.size() && (IsSpace(s[rest]) || s[rest] == '=' || s[rest] == ':')) ++rest;
    if (rest < s.size()) return rest;
  }
  return std::string_view::npos;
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

// Hides the values of query parameters whose names are percent-encoded in a URL-form string that
// does not parse: "pass%77ord" would not be recognised by the replacements below.
std::string MaskEncodedQueryNames(std::string_view s) {
  size_t query = s.find('?');
  if (query == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, query + 1));
  std::string_view rest = s.substr(query + 1);
  while (true) {
    size_t end = rest.find_first_of("&#");
    std::string_view piece = rest.substr(0, end);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq).find('%') != std::string_view::npos) {
      out.append(piece.substr(0, eq + 1)).append("xxxxx");
    } else {
      out.append(piece);
    }
    if (end == std::string_view::npos) break;
    out.push_back(rest[end]);
    if (rest[end] == '#') {
      out.append(rest.substr(end + 1));
      break;
    }
    rest.remove_prefix(end + 1);
  }
  return out;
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

// Whether a password holding an unescaped "/", "?" or "#" ended the authority early
// ("postgres://u:pa/ss@h/db"): the URL has no user information, its first host ends in a "port"
// that is no number, and an "@" follows. Such a string is refused, and shown as a URL that does
// not parse, with everything from that colon to the last "@" hidden.
bool EndsAuthorityEarly(const ConnUrl& url, std::string_view s) {
  std::string_view first = std::string_view(url.host).substr(0, url.host.find(','));
  size_t colon = first.rfind(':');
  return !url.has_userinfo && colon != std::string_view::npos &&
         first.find(']', colon) == std::string_view::npos &&
         first.find_first_not_of("0123456789", colon + 1) != std::string_view::npos &&
         s.find('@') != std::string_view::npos;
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
    // No parameter name holds white space; such a key is a pair that lost its "=" ("password
    // SECRET user=u"), which the server would quote back in its error.
    if (pair.key.empty() || std::any_of(pair.key.begin(), pair.key.end(), IsSpace)) {
      return fail("invalid dsn");
    }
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
  // Its first part would be taken for a port and quoted by the port's error: said plainly here.
  if (EndsAuthorityEarly(*url, s)) {
    return fail(
        "invalid port after the host: a password holding \"/\", \"?\" or \"#\" must be "
        "percent-encoded");
  }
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
    auto url = ParseConnUrl(s);
    if (url && !EndsAuthorityEarly(*url, s)) return SerializeHidingPassword(*url, "xxxxx");
  }
  std::vector<PasswordPair> pairs = FindPasswordPairs(s);
  std::string cut;
  if (size_t loose = FindLoosePassword(s, pairs); loose != std::string_view::npos) {
    cut = std::string(s.substr(0, loose)) + "xxxxx";
    s = cut;
    pairs = FindPasswordPairs(s);
  }
  std::string out = MaskKeywordPasswords(s, pairs);
  if (IsUrlForm(out)) out = MaskEncodedQueryNames(MaskUrlUserinfo(out));
  HideQuotedPasswords(out);
  HideUnquotedPasswords(out);
  HideUserinfoPasswords(out);
  return out;
}

}  // namespace pg
