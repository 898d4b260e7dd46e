// The trailing-slash rule: when a request that matches no route is redirected, and the redirect
// answer (status, Location, GET anchor body).
#pragma once

#include <string>
#include <string_view>

#include "base/http.h"
#include "web/route_tree.h"

namespace web {

// For a path other than "/" that matched no route of `tree`: true when the path without its
// trailing slash matches a route (parameters may be empty here), or when the path without one
// plus "/" is the path of a route without parameters.
bool NeedsTrailingSlashRedirect(const RouteTree& tree, std::string_view path);

struct RedirectAnswer {
  int status = 0;        // 301 for GET, 307 otherwise
  std::string new_path;  // the decoded path redirected to
  std::string target;    // the full URL with the new path escaped
  std::string location;  // `target` with bytes >= 0x80 hex-escaped
  std::string body;      // the anchor for GET, else empty
};

// The redirect for `request`, honouring X-Forwarded-Prefix.
RedirectAnswer MakeRedirect(const base::HttpRequest& request);

}  // namespace web
