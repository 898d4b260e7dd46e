#include "web/router.h"

#include <unistd.h>

#include <cstdlib>

#include "web/logger.h"
#include "web/path.h"
#include "web/recovery.h"
#include "web/redirect.h"

namespace web {

// Contexts reused from request to request; safe for concurrent use.
class Router::ContextPool {
 public:
  explicit ContextPool(DebugOutput debug) : debug_(debug) {}

  std::unique_ptr<RequestContext> Acquire(std::size_t max_params) {
    {
      std::lock_guard lock(mu_);
      while (!free_.empty()) {
        std::unique_ptr<RequestContext> c = std::move(free_.back());
        free_.pop_back();
        if (c->params().capacity() >= max_params) return c;
      }
    }
    return std::make_unique<RequestContext>(max_params, debug_);
  }

  void Release(std::unique_ptr<RequestContext> c) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(c));
  }

 private:
  DebugOutput debug_;
  std::mutex mu_;
  std::vector<std::unique_ptr<RequestContext>> free_;
};

bool RouterOptions::DefaultIsTerminal(int fd) { return isatty(fd) == 1; }

RouteGroup RouteGroup::Group(std::string_view relative) const {
  return RouteGroup(router_, JoinPaths(base_path_, relative), middleware_);
}

base::Status RouteGroup::Handle(std::string_view method, std::string_view relative,
                                std::string_view name, HandlerFunc handler) {
  if (!handler) return base::Fail("there must be at least one handler");
  HandlerChain chain = middleware_;
  chain.push_back(std::move(handler));
  if (chain.size() > kMaxChainLength) return base::Fail("too many handlers");
  return router_->AddRoute(method, JoinPaths(base_path_, relative), name, std::move(chain));
}

Router::Router(RouterOptions options)
    : RouteGroup(this, "/", {}),
      options_(std::move(options)),
      debug_(options_.mode == Mode::kDebug, options_.out_fd),
      pool_(std::make_unique<ContextPool>(debug_)) {
  debug_.Printf(
      "[WARNING] Creating an Engine instance with the Logger and Recovery middleware already "
      "attached.\n\n");
  debug_.Printf(
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
      " - using env:\texport TRELLIS_MODE=release\n"
      " - using code:\tweb::SetMode(web::Mode::kRelease)\n\n");
  const bool color = ShouldColor(options_.is_terminal(options_.out_fd), std::getenv("TERM"));
  Use(RequestLogger(options_.out_fd, color, options_.clock));
  Use(Recovery(options_.err_fd, options_.mode == Mode::kDebug, options_.clock));
}

Router::~Router() = default;

void Router::Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }

base::Status Router::AddRoute(std::string_view method, const std::string& path,
                              std::string_view name, HandlerChain chain) {
  if (path.empty() || path.front() != '/') return base::Fail("path must begin with '/'");
  if (method.empty()) return base::Fail("HTTP method can not be empty");
  if (chain.empty()) return base::Fail("there must be at least one handler");
  const std::size_t length = chain.size();
  auto it = std::find_if(trees_.begin(), trees_.end(),
                         [&](const MethodTree& t) { return t.method == method; });
  if (it == trees_.end()) {
    trees_.push_back(MethodTree{std::string(method), RouteTree()});
    it = trees_.end() - 1;
  }
  POSTS_TRY(it->tree.Add(path, std::move(chain)));
  max_params_ = std::max(max_params_, it->tree.max_params());
  const std::string method_text(method), name_text(name);
  debug_.Printf("%-6s %-25s --> %s (%zu handlers)\n", method_text.c_str(), path.c_str(),
                name_text.c_str(), length);
  return {};
}

const RouteTree* Router::TreeFor(std::string_view method) const {
  for (const MethodTree& t : trees_) {
    if (t.method == method) return &t.tree;
  }
  return nullptr;
}

void Router::Serve(base::HttpRequest& request, base::ResponseWriter& writer) const {
  std::unique_ptr<RequestContext> c = pool_->Acquire(max_params_);
  // Returned to the pool even when a panic escapes the chain (one raised inside the request log).
  struct Return {
    ContextPool& pool;
    std::unique_ptr<RequestContext>& c;
    ~Return() { pool.Release(std::move(c)); }
  } give_back{*pool_, c};
  c->Reset(request, writer);
  HandleRequest(*c);
}

void Router::HandleRequest(RequestContext& c) const {
  const std::string& path = c.request().url.path;
  if (const RouteTree* tree = TreeFor(c.request().method)) {
    if (const HandlerChain* chain = tree->Find(path, c.params())) {
      c.SetChain(chain);
      c.Next();
      c.CommitHeader();
      return;
    }
    if (path != "/" && NeedsTrailingSlashRedirect(*tree, path)) {
      Redirect(c);
      return;
    }
  }
  NotFound(c);
}

void Router::Redirect(RequestContext& c) const {
  const base::HttpRequest& request = c.request();
  RedirectAnswer answer = MakeRedirect(request);
  debug_.Printf("redirecting request %d: %s --> %s", answer.status, answer.new_path.c_str(),
                answer.target.c_str());
  base::HeaderMap& header = c.ResponseHeader();
  base::SetHeader(header, "Location", std::move(answer.location));
  if (!answer.body.empty()) {
    base::SetHeader(header, "Content-Type", "text/html; charset=utf-8");
  }
  c.SetStatus(answer.status);
  c.CommitHeader();
  if (!answer.body.empty()) c.Write(answer.body);
}

void Router::NotFound(RequestContext& c) const {
  static constexpr std::string_view kBody = "404 page not found";
  c.SetChain(&middleware_);
  c.SetStatus(404);
  c.Next();
  if (c.Committed()) return;
  if (c.status() == 404) {
    base::SetHeader(c.ResponseHeader(), "Content-Type", "text/plain");
    c.Write(kBody);
    return;
  }
  c.CommitHeader();
}

}  // namespace web
