// The public face: each HTTP request becomes a proxy event for the function pool, and the outcome
// becomes the HTTP response API Gateway would send, with one access-log line per request.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "local_gateway/function_pool.h"
#include "local_gateway/http_server.h"

namespace local_gateway {

// API Gateway's limit on a request body.
inline constexpr std::size_t kMaxRequestBodyBytes = 10485760;

struct GatewaySettings {
  std::string stage = "local";
  bool stage_in_url = false;  // requests must start with /<stage>, which the event's path lacks
  std::string api_id;         // fixed for the gateway's lifetime, like a deployed API's id
  std::string account_id;
  std::vector<std::string> binary_media_types;
  int port = 0;  // the public port, for X-Forwarded-Port
  int access_log_fd = 1;
  std::string save_events_dir;  // when set, each event is written there too
};

class Gateway {
 public:
  Gateway(GatewaySettings settings, FunctionPool& pool);

  // Serves one request through the function. Thread-safe.
  void Handle(const ServerRequest& req, ServerResponse& res);
  // The answer to a request the HTTP server refused (413 for a body over the limit, 400, ...).
  ServerResponse Refuse(const ServerRequest& partial, int status, std::string_view reason);

 private:
  // `sent` is the request as it arrived (for the log); `req` is it as the function sees it.
  void Serve(const ServerRequest& sent, const ServerRequest& req, ServerResponse& res);
  void LogAccess(const ServerRequest& req, int status, double millis, std::string_view how,
                 std::string_view request_id, std::string_view note);

  void SaveEvent(std::string_view method, std::string_view request_id, std::string_view event);

  GatewaySettings settings_;
  std::atomic<int> saved_{0};
  FunctionPool& pool_;
};

}  // namespace local_gateway
