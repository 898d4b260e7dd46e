// The proxy adapter: turns one API Gateway proxy event into an in-process HTTP request, lets the
// HTTP handler serve it into an in-memory ResponseCapture, and turns the capture into a proxy
// response document.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "lambda/invocation.h"
#include "lambda/proxy.h"

namespace lambda {

// Serves one request into a writer; the router in this service.
using HttpHandler = std::function<void(base::HttpRequest&, base::ResponseWriter&)>;

// A one-slot signal queue handed to close observers.
struct CloseSignal {
  bool signalled = false;
  bool value = false;
};

// The in-memory response writer, one per event.
class ResponseCapture final : public base::ResponseWriter {
 public:
  base::HeaderMap& Header() override { return header_; }
  // Sets status 200 when unset and sniffs a Content-Type when none with a value is present.
  std::size_t Write(std::string_view bytes) override;
  // Stores the code every time it is called.
  void WriteHeader(int status) override { status_ = status; }
  // The first write of a body whose Content-Type is already set may come as an embedded JSON
  // text: it is kept in that form and becomes the response document's body as it is.
  bool TakesEmbeddedJson() const override;
  std::size_t WriteEmbeddedJson(std::string escaped, std::size_t size) override;
  // What of Lambda's response limit the body may take: kMaxResponseDocumentBytes less
  // kResponseDocumentReserve for the rest of the document.
  std::size_t BodyBudget() const override;
  std::shared_ptr<CloseSignal> RegisterCloseObserver();

  std::optional<int> status() const { return status_; }
  // The body written so far, as text.
  std::string body() const;

 private:
  friend base::Result<ProxyResponse> BuildProxyResponse(ResponseCapture& capture);
  base::HeaderMap header_;
  std::string body_;
  bool body_embedded_ = false;  // body_ holds the text in its embedded form
  std::optional<int> status_;
  std::vector<std::shared_ptr<CloseSignal>> close_observers_;
};

// The context value attached to each converted request: what the invocation carried plus the
// event's request context and stage variables. Handlers do not read it.
struct RequestContextValue {
  InvocationRecord record;
  ProxyRequestContext request_context;
  StringMap stage_variables;
};

// Builds the in-process request from an event, moving its body and headers into the request.
// `base_path` is stripped from the path when it is longer than one character. Failures are
// returned. An invalid method, path or host is also logged here: a line on standard output naming
// the event's method and path (escaped), then the error on the process log; a body that is not
// valid base64 is only returned.
base::Result<base::HttpRequest> ConvertEvent(const std::string& base_path, ProxyRequest event);

// Signals the close observers, then builds the response document (body as text when it is valid
// UTF-8, base64 otherwise). Fails with "Status code not set on response" when no status was set.
base::Result<ProxyResponse> BuildProxyResponse(ResponseCapture& capture);

class LambdaAdapter {
 public:
  explicit LambdaAdapter(HttpHandler handler, std::string base_path = "")
      : handler_(std::move(handler)), base_path_(std::move(base_path)) {}

  // Converts, serves and builds the response. On failure no response is built: the error, its
  // text prefixed with what failed ("Could not convert proxy event to request: ", "Error while
  // generating proxy response: "), is written to standard output (a conversion error to the
  // process log before that) and returned, for the invocation loop to report as the invocation's
  // error. The event is consumed: pass it with std::move to spare a copy.
  base::Result<ProxyResponse> ProxyEvent(const InvocationContext& context,
                                         ProxyRequest event) const;

 private:
  HttpHandler handler_;
  std::string base_path_;
};

}  // namespace lambda
