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
namespace {
constexpr std::string_view kEncodingFailedBody = R"({"error":{}})";
}  // namespace

void PrepareJsonResponse(RequestContext& c, int code) {
  c.SetStatus(code);
  base::HeaderMap& header = c.ResponseHeader();
  if (base::HeaderValue(header, "Content-Type").empty()) {
    base::SetHeader(header, "Content-Type", std::string(kJsonContentType));
  }
}

void FinishJsonResponse(RequestContext& c, const base::JsonWriter& out, std::string body,
                        base::Status encoded) {
  if (!encoded) {
    // A value without a JSON form is the server's failure: answering the pending success status
    // with an empty body would report it as a success.
    c.RecordError(std::move(encoded).error());
    if (!c.Committed()) c.SetStatus(500);
    c.Write(kEncodingFailedBody);
    c.Abort();
    return;
  }
  if (out.embedded()) {
    const std::size_t size = body.size() - out.embedded_added();
    c.WriteEmbeddedJson(std::move(body), size);
  } else {
    c.Write(body);
  }
}

}  // namespace internal
}  // namespace web
