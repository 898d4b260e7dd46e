#include "base/url.h"

#include "base/ascii.h"
#include "base/escape.h"
#include "base/text.h"

namespace base {
namespace {

bool IsSchemeChar(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool IsHostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
  }
  return static_cast<unsigned char>(c) >= 0x80;
}

Status CheckHost(std::string_view host) {
  for (char c : host) {
    if (!IsHostChar(c)) {
      return Fail("invalid character \"" + std::string(1, c) + "\" in host name");
    }
  }
  // A port, when present (after the last colon, or after the closing bracket of an IPv6
  // literal), is all digits.
  std::size_t colon = host.rfind(':');
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    colon = close + 1 < host.size() ? close + 1 : std::string_view::npos;
  }
  if (colon != std::string_view::npos) {
    bool valid = host[colon] == ':';
    for (char c : host.substr(colon + 1)) valid = valid && c >= '0' && c <= '9';
    if (!valid) {
      return Fail("invalid port " + Quote(host.substr(colon)) + " after host");
    }
  }
  return {};
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](const std::string& why) { return Fail("parse " + Quote(text) + ": " + why); };
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail("net/url: invalid control character in URL");
  }
  Url url;
  std::string_view rest = text;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // Scheme: letters first, then scheme characters, then ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == ':' && i > 0) {
      url.scheme = rest.substr(0, i);
      url.scheme = AsciiLower(url.scheme);
      rest = rest.substr(i + 1);
      break;
    }
    if (!IsSchemeChar(rest[i], i == 0)) break;
  }
  std::string_view query;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  url.raw_query = query;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    if (auto ok = CheckHost(authority); !ok) return fail(ok.error().message());
    url.host = authority;
  }
  auto path = PathUnescape(rest);
  if (!path) return fail(path.error().message());
  url.path = std::move(*path);
  std::string escaped;
  AppendPathEscape(escaped, url.path);
  if (escaped != rest) url.raw_path = rest;
  return url;
}

std::string Url::EscapedPath() const {
  if (!raw_path.empty()) return raw_path;
  std::string out;
  AppendPathEscape(out, path);
  return out;
}

}  // namespace base
