#include "web/render.h"

namespace web {

base::Status WriteJson(base::JsonWriter& out, std::string_view s) {
  out.String(s);
  return {};
}

base::Status WriteJson(base::JsonWriter& out, const base::Error& error) {
  error.WriteJson(out);
  return {};
}

namespace internal {

void PrepareJsonResponse(RequestContext& c, int code) {
  c.SetStatus(code);
  base::HeaderMap& header = c.ResponseHeader();
  if (base::HeaderValue(header, "Content-Type").empty()) {
    base::SetHeader(header, "Content-Type", std::string(kJsonContentType));
  }
}

void FinishJsonResponse(RequestContext& c, const std::string& body, base::Status encoded) {
  if (!encoded) {
    c.RecordError(std::move(encoded).error());
    c.Abort();
    return;
  }
  c.Write(body);
}

}  // namespace internal
}  // namespace web
