// Builds the API Gateway REST proxy event (payload format 1.0) for one HTTP request, the way API
// Gateway does for a "/{proxy+}" resource with the ANY method.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace local_gateway {

struct ServerRequest;

// What the gateway knows of a request beyond the request itself.
struct EventContext {
  std::string stage;
  // The URL had the stage as its first segment (a default execute-api URL): requestContext.path
  // keeps it. Otherwise the path is the URL's, as behind a custom domain.
  bool stage_in_url = true;
  std::string api_id;
  std::string account_id;
  std::string request_id;
  std::string extended_request_id;
  std::string resource_id;
  std::string trace_header;  // the X-Amzn-Trace-Id value the event's headers carry
  int local_port = 0;        // for X-Forwarded-Port
  std::vector<std::string> binary_media_types;
  std::chrono::system_clock::time_point time;
};

// Whether `content_type` (a Content-Type value) matches one of `patterns` ("image/png",
// "image/*", "*/*"), ignoring parameters and letter case.
bool IsBinaryMediaType(std::string_view content_type, const std::vector<std::string>& patterns);

// The event as compact JSON. Headers keep their names as sent: "headers" has each name's last
// value, "multiValueHeaders" all of them; X-Forwarded-For/-Port/-Proto and X-Amzn-Trace-Id are set
// as API Gateway sets them. Query parameters are form-decoded. Empty maps are null. The body is
// base64 (with "isBase64Encoded": true) when its Content-Type is a binary media type, else text.
std::string BuildProxyEvent(const ServerRequest& req, const EventContext& ctx);

}  // namespace local_gateway
