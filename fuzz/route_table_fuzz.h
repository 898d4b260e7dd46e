// Shared by the router and proxy-event fuzz targets: the service's real route table (GET /ping and
// the versioned API) on a router that logs to /dev/null, with a probe in front of every API route
// that records the match and answers for the handler, so no request reaches the database. The
// request log goes to an in-memory file that each request starts empty.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/http.h"
#include "lambda/adapter.h"
#include "orm/db.h"
#include "orm/statement_log.h"
#include "pg/settings/conn_config.h"
#include "routes/index.h"
#include "web/render.h"
#include "web/router.h"

namespace route_table_fuzz {

// The probe's answer, and what it saw of the last request that matched an API route.
inline constexpr int kProbeStatus = 299;
struct ProbeRecord {
  bool matched = false;
  std::string id;  // the ":id" parameter; "" for routes without one
  std::size_t param_count = 0;
};
inline ProbeRecord probe;
inline int log_fd = -1;

inline web::Router& Table() {
  static web::Router* router = [] {
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    log_fd = ::memfd_create("request_log", MFD_CLOEXEC);
    if (null_fd < 0 || log_fd < 0) __builtin_trap();
    auto* r = new web::Router(web::RouterOptions{.mode = web::Mode::kRelease,
                                                 .out_fd = log_fd,
                                                 .err_fd = null_fd,
                                                 .clock = {},
                                                 .is_terminal = [](int) { return false; }});
    if (!r->GET("/ping", "Ping",
                [](web::RequestContext& c) { web::RenderJson(c, 200, "message", "pong"); })) {
      __builtin_trap();
    }
    // Registered after /ping, so it runs in front of the API routes only (and as the last entry
    // of the not-found chain, where the pending status is 404 and it steps aside).
    r->Use([](web::RequestContext& c) {
      if (c.status() == 404) return;
      probe.matched = true;
      probe.id = std::string(c.Param("id"));
      probe.param_count = c.params().size();
      c.AbortWithStatus(kProbeStatus);
    });
    // The probe answers before any handler runs, so the handle is never used: it only has to
    // exist (it connects lazily, on first use).
    static const orm::StatementLog statement_log(orm::StatementLog::Options{.fd = null_fd});
    static orm::DB db(pg::ConnConfig{}, statement_log);
    if (!routes::AddRoutes(r->Group("/api/v1"), db)) __builtin_trap();
    return r;
  }();
  return *router;
}

// Serves `request` into a fresh capture; every request must end with a status set.
inline lambda::ResponseCapture Serve(base::HttpRequest& request) {
  Table();
  probe = {};
  if (::ftruncate(log_fd, 0) != 0 || ::lseek(log_fd, 0, SEEK_SET) != 0) __builtin_trap();
  lambda::ResponseCapture capture;
  Table().Serve(request, capture);
  if (!capture.status()) __builtin_trap();
  return capture;
}

// What the request log wrote for the last request served.
inline std::string ServedLog() {
  std::string text(static_cast<std::size_t>(::lseek(log_fd, 0, SEEK_END)), '\0');
  if (::pread(log_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    __builtin_trap();
  }
  return text;
}

}  // namespace route_table_fuzz
