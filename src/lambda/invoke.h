// One invocation from payload bytes to a response document or a structured error, shared by the
// Runtime API loop and the legacy RPC server, each of which encodes the error for its own wire.
// Knows nothing of HTTP or the router.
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

// Reported to the Lambda service on failure, the same fields on both transports: as JSON
// ("errorMessage", "errorType", "stackTrace", left out when empty) to the Runtime API, as the
// gob reply's Error to the legacy RPC mode.
struct ErrorDocument {
  std::string message;
  std::string type;
  std::vector<StackFrame> stack_trace;
};

// Encodes `doc` compactly without HTML escaping.
void EncodeErrorDocument(const ErrorDocument& doc, std::string& out);

// The error document for an error value: its message and kind, no stack.
ErrorDocument ErrorDocumentFor(const base::Error& error);

// Encodes `doc` into `out` (cleared first) and writes it as one process-logger line: every failure
// a transport reports is logged this way, in the JSON the Runtime API receives.
void ReportFailure(const ErrorDocument& doc, std::string& out);

struct InvokeOutcome {
  bool ok = false;        // `document` is the response document; else `error` says what failed
  bool panicked = false;  // the handler threw: the Runtime API loop must stop after reporting
  std::string document;   // encoded JSON, reused across invocations by the caller
  ErrorDocument error;    // when not ok; not yet logged (the transport reports it)
};

// Decodes the first JSON value of `payload` into a ProxyRequest, calls `handler` catching any
// exception as a panic (with up to 32 frames of the stack where it was thrown), and encodes the
// response. On failure `out.error` holds the error and `out.document` is left as it was (its
// capacity is reused for the report); the caller reports it with ReportFailure and sends it on.
void InvokeHandler(const Handler& handler, const InvocationContext& context,
                   std::string_view payload, InvokeOutcome& out);

// Sets `_X_AMZN_TRACE_ID` to `trace_id` (even when empty).
void SetTraceIdEnvironment(const std::string& trace_id);

}  // namespace lambda
