// URL-form connection strings. The authority may hold several "host:port" elements, which no
// general URL parser accepts, so the split into components is done here (RFC 3986, section 3) and
// the percent-decoding by base's escaping helpers.
#include "pg/settings/conn_url.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/text.h"
#include "pg/net/ip_literal.h"

namespace pg {
namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale, unlike
// std::isalnum.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Unreserved, sub-delimiters, ":" and "%" (RFC 3986 userinfo), plus "@": the authority is split at
// its last "@", so earlier ones belong to the user information.
bool ValidUserinfo(std::string_view s) {
  // An empty user information passes, since all_of over no characters is true; "a@b" before the
  // last "@" is accepted whole.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

// Characters that a path may hold as written and still be shown unchanged.
bool ValidEncodedPath(std::string_view s) {
  // SerializeHidingPassword writes raw_path unchanged only when every character is in this set;
  // otherwise it re-escapes the decoded path.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(c) ||
           std::string_view("-._~!$&'()*+,;=:@[]%/").find(c) != std::string_view::npos;
  });
}

// Decodes one component. `where` names it in the error, whose text never quotes the component's
// bytes: user information and query may hold a password.
base::Result<std::string> Decode(std::string_view s, bool plus_is_space, std::string_view where) {
  // Query parts decode "+" as a space and path-like parts keep it; a failed unescape and a decoded
  // NUL byte both give the same fixed message naming only `where`.
  auto decoded = plus_is_space ? base::QueryUnescape(s) : base::PathUnescape(s);
  if (!decoded || decoded->find('\0') != std::string::npos) {
    return base::Fail("invalid URL escape in " + std::string(where));
  }
  return decoded;
}

// Pieces are split at "&" and empty ones skipped, so "a=1&&b=2" gives two parameters; a piece
// without "=" takes the whole piece as its name and an empty value ("sslmode" gives ("sslmode",
// "")). A name that decodes to empty, as in "=x", fails.
base::Status ParseQuery(std::string_view raw, ConnUrl& url) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    // With no "&" left the remainder becomes empty, which ends the loop after this piece.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    POSTS_TRY_ASSIGN(std::string name, Decode(piece.substr(0, eq), true, "query"));
    POSTS_TRY_ASSIGN(std::string value, Decode(raw_value, true, "query"));
    if (name.empty()) return base::Fail("empty parameter name in query");
    url.query.emplace_back(std::move(name), std::move(value));
  }
  return {};
}

// Percent-encodes a user name or password for the authority.
void AppendUserinfoEscape(std::string& out, std::string_view s) {
  // Everything outside the set, including ":", "@", "%" and bytes above 0x7F, becomes "%" and two
  // upper-case hex digits of the byte (high nibble, then low): "a:b" gives "a%3Ab".
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    if (IsAlnum(c) || std::string_view("-._~$&+,;=").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
}

// The query as written, with the values of password parameters (names in any case) replaced.
void AppendQueryHidingPasswords(std::string& out, std::string_view raw) {
  // Unlike ParseQuery, empty pieces are kept so the text comes back as written; "&" goes before
  // every piece but the first, and an empty query appends nothing.
  bool first = true;
  while (true) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = piece.find('=');
    // The name is decoded and lower-cased only to compare it; when decoding fails the name is
    // empty-optional and the piece is written unchanged.
    auto name = base::QueryUnescape(piece.substr(0, eq));
    if (name) {
      std::transform(name->begin(), name->end(), name->begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    // "PassWord=abc" becomes "PassWord=xxxxx": the name keeps its written case and only the value
    // is replaced.
    if (eq != std::string_view::npos && name && (*name == "password" || *name == "sslpassword")) {
      out.append(piece.substr(0, eq + 1));
      out.append("xxxxx");
    } else if (name && (name->starts_with("password") || name->starts_with("sslpassword"))) {
      // A name that runs on past the keyword ("password:SECRET") may hold the password itself.
      out.append("xxxxx");
    } else {
      // Any other piece, including one whose name fails to decode, is copied as written.
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    raw = raw.substr(amp + 1);
  }
}

// The element is quoted twice, once as the split input and once as the address.
std::string AddressError(std::string_view element, std::string_view reason) {
  return "failed to split host:port in '" + std::string(element) + "', err: address " +
         std::string(element) + ": " + std::string(reason);
}

// Splits "host:port", "[host]:port" at the last colon, with the usual address rules.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  // The port is always what follows the last colon. "[::1]:5432" gives host "::1" and port "5432";
  // "[a]:1:2" fails with too many colons; "[a]x:1" with a missing port; "a:b:c" with too many
  // colons because the host part still holds one.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos)
    return base::Fail(AddressError(hp, "missing port in address"));
  std::string_view host;
  size_t after_open = 0;
  size_t after_close = 0;
  if (hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos)
      return base::Fail(AddressError(hp, "missing ']' in address"));
    if (close + 1 == hp.size()) return base::Fail(AddressError(hp, "missing port in address"));
    if (close + 1 != colon) {
      return base::Fail(AddressError(
          hp, hp[close + 1] == ':' ? "too many colons in address" : "missing port in address"));
    }
    host = hp.substr(1, close - 1);
    after_open = 1;
    after_close = close + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return base::Fail(AddressError(hp, "too many colons in address"));
    }
  }
  // Brackets are searched only after the consumed pair; for an unbracketed element both offsets
  // are 0, so any bracket fails, as in "a]:1".
  if (hp.find('[', after_open) != std::string_view::npos) {
    return base::Fail(AddressError(hp, "unexpected '[' in address"));
  }
  if (hp.find(']', after_close) != std::string_view::npos) {
    return base::Fail(AddressError(hp, "unexpected ']' in address"));
  }
  // The port may be empty: "host:" gives ("host", ""), and SplitUrlHosts then skips it.
  return std::pair(std::string(host), std::string(hp.substr(colon + 1)));
}

// Strips only a matching pair at both ends; "[::1" is returned unchanged.
std::string_view WithoutBrackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

bool IsUrlForm(std::string_view s) {
  return s.starts_with("postgres://") || s.starts_with("postgresql://");
}

base::Result<ConnUrl> ParseConnUrl(std::string_view s) {
  // Bytes below 0x20 and DEL are refused anywhere before any splitting; bytes above 0x7F pass.
  if (std::any_of(s.begin(), s.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
      })) {
    return base::Fail("invalid control character in URL");
  }
  ConnUrl url;
  // Once IsUrlForm holds, this colon is the scheme's, at index 8 or 10, and colon + 3 skips "://".
  size_t colon = s.find(':');
  if (!IsUrlForm(s)) return base::Fail("missing postgres:// or postgresql:// scheme");
  url.scheme = std::string(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 3);  // after "://"

  // The fragment is split off first, so a "?" after "#" belongs to the fragment; it is decoded
  // only to check it and kept raw.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    url.raw_fragment = std::string(rest.substr(hash + 1));
    POSTS_TRY(Decode(url.raw_fragment, false, "fragment"));
    rest = rest.substr(0, hash);
  }
  // The query is split before the path, so a "/" inside the query stays in the query; its
  // parameters are parsed last.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without a "/" the whole remainder is the authority, and raw_path and path stay empty.
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) url.raw_path = std::string(rest.substr(slash));

  // The user information ends at the last "@" and the password starts after its first ":":
  // "u:p:q@h" gives user "u" and password "p:q". "u:@h" still sets has_password, with an empty
  // password.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!ValidUserinfo(userinfo)) return base::Fail("invalid userinfo");
    url.has_userinfo = true;
    size_t sep = userinfo.find(':');
    POSTS_TRY_ASSIGN(url.user, Decode(userinfo.substr(0, sep), false, "user information"));
    if (sep != std::string_view::npos) {
      url.has_password = true;
      POSTS_TRY_ASSIGN(url.password, Decode(userinfo.substr(sep + 1), false, "user information"));
    }
    authority = authority.substr(at + 1);
  }
  // The host list is kept as written and not checked here; SplitUrlHosts splits it later.
  url.host = std::string(authority);

  // A path decoding error is passed on with its own message, while a decoded NUL gets a fixed one.
  auto path = base::PathUnescape(url.raw_path);
  if (!path) return std::unexpected(std::move(path).error());
  if (path->find('\0') != std::string::npos) return base::Fail("invalid URL escape \"%00\"");
  url.path = std::move(*path);
  POSTS_TRY(ParseQuery(url.raw_query, url));
  return url;
}

std::string SerializeHidingPassword(const ConnUrl& url, std::string_view password_shown) {
  // The user is re-escaped from its decoded value, while `password_shown` is appended exactly as
  // given; host and fragment are written raw.
  std::string out = url.scheme + "://";
  if (url.has_userinfo) {
    AppendUserinfoEscape(out, url.user);
    if (url.has_password) {
      out.push_back(':');
      out.append(password_shown);
    }
    out.push_back('@');
  }
  out.append(url.host);
  // Keeping raw_path preserves escapes such as "%2F" that decoding and re-escaping could change.
  if (ValidEncodedPath(url.raw_path)) {
    out.append(url.raw_path);
  } else {
    base::AppendPathEscape(out, url.path);
  }
  if (url.has_query) {
    out.push_back('?');
    AppendQueryHidingPasswords(out, url.raw_query);
  }
  if (url.has_fragment) {
    out.push_back('#');
    out.append(url.raw_fragment);
  }
  return out;
}

// "a,[::1],b:5433" gives hosts "a", "::1" and "b" and the single port "5433"; the two lists are
// not paired and may differ in length. ",," gives both empty. An element kept whole has every
// bracket dropped, and a host left empty is skipped.
base::Result<HostList> SplitUrlHosts(std::string_view host_part) {
  HostList list;
  while (true) {
    size_t comma = host_part.find(',');
    std::string_view element = host_part.substr(0, comma);
    if (!element.empty()) {
      if (IsIpLiteral(WithoutBrackets(element)) || element.find(':') == std::string_view::npos) {
        std::string host;
        for (char c : element) {
          if (c != '[' && c != ']') host.push_back(c);
        }
        if (!host.empty()) list.hosts.push_back(std::move(host));
      } else {
        POSTS_TRY_ASSIGN(auto host_port, SplitHostPort(element));
        if (!host_port.first.empty()) list.hosts.push_back(std::move(host_port.first));
        if (!host_port.second.empty()) list.ports.push_back(std::move(host_port.second));
      }
    }
    if (comma == std::string_view::npos) break;
    host_part = host_part.substr(comma + 1);
  }
  return list;
}

}  // namespace pg
