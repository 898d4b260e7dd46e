// One invocation from payload bytes to a response document or an error document, shared by the
// Runtime API loop and the legacy RPC server. Knows nothing of HTTP or the router.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lambda/invocation.h"
#include "lambda/proxy.h"

namespace lambda {

// The function served: one event in, one response or an error out.
using Handler = std::function<base::Result<ProxyResponse>(const InvocationContext&, ProxyRequest&)>;

struct StackFrame {
  std::string path;
  std::int32_t line = 0;
  std::string label;
};

// Reported to the Lambda service on failure: "errorMessage", "errorType", "stackTrace" (left out
// when empty).
struct ErrorDocument {
  std::string message;
  std::string type;
  std::vector<StackFrame> stack_trace;
};

// Encodes `doc` compactly without HTML escaping.
void EncodeErrorDocument(const ErrorDocument& doc, std::string& out);

// The error document for an error value: its message and kind, no stack.
ErrorDocument ErrorDocumentFor(const base::Error& error);

// Encodes `doc` into `out` (cleared first) and writes it as one process-logger line, as every
// reported failure is logged.
void ReportFailure(const ErrorDocument& doc, std::string& out);

struct InvokeOutcome {
  bool ok = false;        // `document` is the response document; else it is the error document
  bool panicked = false;  // the handler threw: the Runtime API loop must stop after reporting
  std::string document;   // encoded JSON, reused across invocations by the caller
};

// Decodes the first JSON value of `payload` into a ProxyRequest, calls `handler` catching any
// exception as a panic (with up to 32 frames of the stack where it was thrown), and encodes the
// result. Failures are written to the process log as the Runtime API loop does. `out.document` is
// cleared and refilled, so its capacity is reused.
void InvokeHandler(const Handler& handler, const InvocationContext& context,
                   std::string_view payload, InvokeOutcome& out);

// Sets `_X_AMZN_TRACE_ID` to `trace_id` (even when empty).
void SetTraceIdEnvironment(const std::string& trace_id);

}  // namespace lambda
