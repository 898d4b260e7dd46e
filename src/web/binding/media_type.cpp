// Media-type grammar: a token type, optionally "/" and a token subtype, then parameters
// `; name=value` where the value is a token or a quoted string.
#include "web/binding/media_type.h"

#include <algorithm>
#include <map>

#include "base/ascii.h"
#include "base/text.h"
#include "base/trim.h"

namespace web::binding {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool IsTokenChar(char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Splits the leading token off `s`.
std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string. Returns false, leaving `s` alone, when neither is there. Inside
// quotes a backslash escapes only a special character; a lone backslash stays (some clients send
// unescaped Windows paths).
bool ConsumeValue(std::string_view& s, std::string& value) {
  value.clear();
  if (s.empty()) return false;
  if (s.front() != '"') {
    value = ConsumeToken(s);
    return !value.empty();
  }
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      value.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    value.push_back(c);
  }
  return false;  // no closing quote
}

// "; name=value" at the front of `s`. Returns false when `s` does not start with one.
bool ConsumeParam(std::string_view& s, std::string& name, std::string& value) {
  std::string_view rest = TrimLeft(s);
  if (rest.empty() || rest.front() != ';') return false;
  rest = TrimLeft(rest.substr(1));
  name = base::AsciiLower(ConsumeToken(rest));
  if (name.empty()) return false;
  rest = TrimLeft(rest);
  if (rest.empty() || rest.front() != '=') return false;
  rest = TrimLeft(rest.substr(1));
  if (!ConsumeValue(rest, value)) return false;
  s = rest;
  return true;
}

// RFC 2231 "charset'language'percent-encoded"; only UTF-8 and US-ASCII are understood.
bool DecodeExtendedValue(std::string_view v, std::string& out) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string charset = base::AsciiLower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return false;
  auto decoded = base::PathUnescape(v.substr(q2 + 1));
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

}  // namespace

const std::string* MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

base::Result<MediaType> ParseMediaType(std::string_view text) {
  size_t semi = text.find(';');
  std::string_view base = text.substr(0, semi);
  MediaType result;
  result.type = base::AsciiLower(base::TrimSpace(base));

  std::string_view t = result.type;
  if (ConsumeToken(t).empty()) return base::Fail("mime: no media type");
  if (!t.empty()) {
    if (t.front() != '/') return base::Fail("mime: expected slash after first token");
    t.remove_prefix(1);
    if (ConsumeToken(t).empty()) return base::Fail("mime: expected token after slash");
    if (!t.empty()) return base::Fail("mime: unexpected content after media subtype");
  }

  // Plain parameters, and those with a "*" (RFC 2231) grouped by the name before the "*".
  std::map<std::string, std::string, std::less<>> plain;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> extended;
  std::string_view rest = text.substr(base.size());
  std::string name, value;
  while (true) {
    rest = TrimLeft(rest);
    if (rest.empty()) break;
    if (!ConsumeParam(rest, name, value)) {
      if (base::TrimSpace(rest) == ";") break;  // a trailing semicolon is tolerated
      return base::Fail("mime: invalid media parameter");
    }
    auto& group =
        name.find('*') == std::string::npos ? plain : extended[name.substr(0, name.find('*'))];
    auto [it, inserted] = group.try_emplace(name, value);
    if (!inserted && it->second != value) return base::Fail("mime: duplicate parameter name");
  }

  // Stitch continuations: "name*" alone, or "name*0", "name*1*", ... in order until a gap.
  for (const auto& [key, pieces] : extended) {
    if (auto single = pieces.find(key + "*"); single != pieces.end()) {
      std::string decoded;
      if (DecodeExtendedValue(single->second, decoded)) plain[key] = std::move(decoded);
      continue;
    }
    std::string joined;
    bool any = false;
    for (int n = 0;; ++n) {
      std::string simple = key + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        any = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      any = true;
      std::string decoded;
      if (n == 0) {
        if (DecodeExtendedValue(it->second, decoded)) joined += decoded;
      } else if (auto unescaped = base::PathUnescape(it->second)) {
        joined += *unescaped;
      }
    }
    if (any) plain[key] = std::move(joined);
  }
  result.params.assign(std::make_move_iterator(plain.begin()),
                       std::make_move_iterator(plain.end()));
  return result;
}

}  // namespace web::binding
