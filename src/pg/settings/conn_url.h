// The URL form of connection strings (RFC 3986 syntax with a comma-separated host list): parsing
// into its parts and serialising back, as the settings reader and password hiding need them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pg {

struct ConnUrl {
  std::string scheme;  // "postgres" or "postgresql"
  bool has_userinfo = false;
  std::string user;  // decoded
  bool has_password = false;
  std::string password;  // decoded
  std::string host;      // the raw host list, as written
  std::string raw_path;  // as written, with its leading "/"
  std::string path;      // decoded
  bool has_query = false;
  std::string raw_query;
  // Decoded query parameters in order of appearance (names non-empty).
  std::vector<std::pair<std::string, std::string>> query;
  bool has_fragment = false;
  std::string raw_fragment;
};

// True when `s` begins with "postgres://" or "postgresql://".
bool IsUrlForm(std::string_view s);

// Parses a URL-form string. The error's message is the parser's reason, which never quotes the
// user information or the query (either may hold a password).
base::Result<ConnUrl> ParseConnUrl(std::string_view s);

// The URL as text again; the password, when present, is written as `password_shown`, and the
// values of query parameters named "password" or "sslpassword" as "xxxxx".
std::string SerializeHidingPassword(const ConnUrl& url, std::string_view password_shown);

// Splits a URL host list into hosts and ports: elements separated by ",", empty ones skipped; an
// IP literal (bracketed or not) or an element without ":" is a host alone; any other is split as
// "host:port" at its last colon, empty halves skipped. Fails with
// "failed to split host:port in '%s', err: ...".
struct HostList {
  std::vector<std::string> hosts;
  std::vector<std::string> ports;
};
base::Result<HostList> SplitUrlHosts(std::string_view host_part);

}  // namespace pg
