// The routes of one HTTP method as a prefix tree of path segments. Built once at start-up, then
// only read: lookups are thread-safe and allocate nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "web/request_context.h"

namespace web {

class RouteTree {
 public:
  RouteTree();
  ~RouteTree();
  RouteTree(RouteTree&&) noexcept;
  RouteTree& operator=(RouteTree&&) noexcept;

  // Adds a route. `path` begins with "/"; a segment ":name" is a parameter that matches one
  // non-empty segment. Fails on a duplicate route, on a parameter whose name differs from the one
  // already at that place, and on ":" or "*" inside a static segment.
  base::Status Add(std::string_view path, HandlerChain chain);

  // The chain of the route matching `path` byte for byte, with its parameters appended to
  // `params` (whose capacity must be at least max_params()); nullptr (params untouched) when none.
  // Static segments are preferred over parameters.
  const HandlerChain* Find(std::string_view path, Params& params) const;

  // True when `path` matches a route if parameters may also match empty segments.
  bool MatchesAllowingEmptyParams(std::string_view path) const;

  // True when a route without parameters has exactly the path `path` + "/".
  bool HasStaticRouteWithSlash(std::string_view path) const;

  // The most parameters any route has.
  std::size_t max_params() const { return max_params_; }

 private:
  struct Node;
  struct MatchOptions {
    bool allow_empty_params = false;
    bool static_only = false;
  };
  static const Node* Match(const Node& node, std::string_view rest, bool append_slash,
                           MatchOptions options, Params* params);
  const Node* MatchPath(std::string_view path, bool append_slash, MatchOptions options,
                        Params* params) const;

  std::unique_ptr<Node> root_;
  std::size_t max_params_ = 0;
};

}  // namespace web
