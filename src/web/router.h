// Trellis, the HTTP router: route groups with middleware, per-method route trees, trailing-slash
// redirects, the not-found answer, and serving one request into any base::ResponseWriter.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "web/clock.h"
#include "web/mode.h"
#include "web/request_context.h"
#include "web/route_tree.h"

namespace web {

class Router;

// Everything the router writes to or reads from the process; tests replace parts of it.
struct RouterOptions {
  Mode mode = CurrentMode();
  int out_fd = 1;  // request log and debug output
  int err_fd = 2;  // panic reports
  Clock clock = {};
  // Whether `out_fd` is a terminal; with TERM (read when the router is made) it decides colour.
  std::function<bool(int)> is_terminal = DefaultIsTerminal;

  static bool DefaultIsTerminal(int fd);
};

// A base path and the middleware its routes run first. Copies are cheap enough for start-up use.
class RouteGroup {
 public:
  // A group under this one: base path joined with `relative`, this group's middleware copied.
  RouteGroup Group(std::string_view relative) const;

  // Registers `handler` (named `name` in the debug route line) for `method` on the joined path,
  // behind this group's middleware. Fails with "path must begin with '/'", "HTTP method can not be
  // empty", "there must be at least one handler", "too many handlers" or a route conflict.
  base::Status Handle(std::string_view method, std::string_view relative, std::string_view name,
                      HandlerFunc handler);
  base::Status GET(std::string_view relative, std::string_view name, HandlerFunc h) {
    return Handle("GET", relative, name, std::move(h));
  }
  base::Status POST(std::string_view relative, std::string_view name, HandlerFunc h) {
    return Handle("POST", relative, name, std::move(h));
  }
  base::Status PUT(std::string_view relative, std::string_view name, HandlerFunc h) {
    return Handle("PUT", relative, name, std::move(h));
  }
  base::Status DELETE(std::string_view relative, std::string_view name, HandlerFunc h) {
    return Handle("DELETE", relative, name, std::move(h));
  }

  const std::string& base_path() const { return base_path_; }

 protected:
  RouteGroup(Router* router, std::string base_path, HandlerChain middleware)
      : router_(router), base_path_(std::move(base_path)), middleware_(std::move(middleware)) {}

  Router* router_;
  std::string base_path_;
  HandlerChain middleware_;
};

// Built once at start-up (registration is not thread-safe), then only read: Serve may run on
// several threads at once.
class Router : public RouteGroup {
 public:
  // Writes the start-up warnings (debug mode) and attaches the request log and panic recovery.
  explicit Router(RouterOptions options = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends middleware to the root group (and so to the not-found chain); affects groups and
  // routes made afterwards.
  void Use(HandlerFunc middleware);

  // Serves one request into `writer`; when it returns a status has been committed.
  void Serve(base::HttpRequest& request, base::ResponseWriter& writer) const;

 private:
  friend class RouteGroup;
  class ContextPool;
  struct MethodTree {
    std::string method;
    RouteTree tree;
  };

  base::Status AddRoute(std::string_view method, const std::string& path, std::string_view name,
                        HandlerChain chain);
  const RouteTree* TreeFor(std::string_view method) const;
  void HandleRequest(RequestContext& c) const;
  void Redirect(RequestContext& c) const;
  void NotFound(RequestContext& c) const;

  RouterOptions options_;
  DebugOutput debug_;
  std::vector<MethodTree> trees_;
  std::size_t max_params_ = 0;
  std::unique_ptr<ContextPool> pool_;
};

}  // namespace web
