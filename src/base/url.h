// Request URLs as Go's net/url parses them: optional scheme and authority, a percent-decoded path,
// the raw query and the fragment.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct Url {
  std::string scheme;
  std::string host;
  std::string path;      // decoded
  std::string raw_path;  // the escaped form when it differs from the default escaping of `path`
  std::string raw_query;
  std::string fragment;

  // The escaped path: `raw_path` when set, else `path` escaped.
  std::string EscapedPath() const;
};

// Parses a request URL. The scheme is folded to lower case; the host (after any user info) may hold
// only host characters and an all-digit port; the path must be valid percent-encoding. Control
// characters anywhere fail. Errors read "parse \"<text>\": <reason>".
Result<Url> ParseUrl(std::string_view text);

}  // namespace base
