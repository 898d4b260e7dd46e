#include "lambda/invoke.h"

#include <cxxabi.h>
#include <stdlib.h>

#include <exception>
#include <mutex>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/demangle.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/stack.h"

namespace lambda {
namespace {

constexpr std::size_t kMaxPanicFrames = 32;

std::string Demangled(const std::type_info* type) {
  if (type == nullptr) return "unknown";
  return base::Demangle(type->name());
}

// "std::runtime_error" -> "runtime_error": the type's own name without its namespaces.
std::string ShortTypeName(std::string_view name) {
  std::size_t depth = 0, cut = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(') ++depth;
    if ((c == '>' || c == ')') && depth > 0) --depth;
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') cut = i + 2;
  }
  return std::string(name.substr(cut));
}

// A frame label: the demangled function name without its parameter list.
std::string FrameLabel(const std::string& function) {
  // A name read from the symbol table spells its anonymous namespace out: not a parameter list.
  constexpr std::string_view kAnonymous = "(anonymous namespace)";
  std::size_t depth = 0;
  for (std::size_t i = 0; i < function.size(); ++i) {
    if (std::string_view(function).substr(i).starts_with(kAnonymous)) {
      i += kAnonymous.size() - 1;
      continue;
    }
    char c = function[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0 && i > 0) return function.substr(0, i);
  }
  return function;
}

ErrorDocument PanicDocument() {
  ErrorDocument doc;
  std::exception_ptr current = std::current_exception();
  doc.type = ShortTypeName(Demangled(abi::__cxa_current_exception_type()));
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    doc.message = e.what();
  } catch (...) {
    doc.message = "panic of type " + Demangled(abi::__cxa_current_exception_type());
  }
  auto pcs = base::ThrownStack();
  if (pcs.size() > kMaxPanicFrames) pcs = pcs.first(kMaxPanicFrames);
  for (const auto& frame : base::Symbolize(pcs)) {
    doc.stack_trace.push_back(
        StackFrame{frame.file, static_cast<std::int32_t>(frame.line), FrameLabel(frame.function)});
  }
  return doc;
}

void Failure(ErrorDocument doc, InvokeOutcome& out) {
  out.ok = false;
  out.error = std::move(doc);
}

}  // namespace

void EncodeErrorDocument(const ErrorDocument& doc, std::string& out) {
  base::JsonWriter w(out, /*escape_html=*/false);
  w.BeginObject();
  w.Key("errorMessage");
  w.String(doc.message);
  w.Key("errorType");
  w.String(doc.type);
  if (!doc.stack_trace.empty()) {
    w.Key("stackTrace");
    w.BeginArray();
    for (const auto& f : doc.stack_trace) {
      w.BeginObject();
      w.Key("path");
      w.String(f.path);
      w.Key("line");
      w.Int(f.line);
      w.Key("label");
      w.String(f.label);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

ErrorDocument ErrorDocumentFor(const base::Error& error) {
  return ErrorDocument{error.message(), std::string(error.kind().text()), {}};
}

void ReportFailure(const ErrorDocument& doc, std::string& out) {
  out.clear();
  EncodeErrorDocument(doc, out);
  base::LogLine(out);
}

void InvokeHandler(const Handler& handler, const InvocationContext& context,
                   std::string_view payload, InvokeOutcome& out) {
  out.ok = false;
  out.panicked = false;
  auto request = DecodeProxyRequest(payload);
  if (!request) return Failure(ErrorDocumentFor(request.error()), out);

  base::Result<ProxyResponse> response = base::Fail("handler did not run");
  try {
    response = handler(context, *request);
  } catch (...) {
    out.panicked = true;
    return Failure(PanicDocument(), out);
  }
  if (!response) return Failure(ErrorDocumentFor(response.error()), out);
  out.ok = true;
  out.document.clear();
  EncodeProxyResponse(*response, out.document);
}

void SetTraceIdEnvironment(const std::string& trace_id) {
  // Not setenv: glibc keeps every value setenv ever allocated (a getenv result might still point
  // at it), so a fresh trace id per invocation would leak its length each time. The entry lives
  // here instead: the new "NAME=value" is installed with putenv, then the previous one, no longer
  // in the environment, is freed. The lock serialises connection threads of the RPC mode.
  static constexpr std::string_view kPrefix = "_X_AMZN_TRACE_ID=";
  static std::mutex mu;
  static std::vector<char>& installed = *new std::vector<char>();  // outlives exit handlers
  std::vector<char> entry;
  entry.reserve(kPrefix.size() + trace_id.size() + 1);
  entry.insert(entry.end(), kPrefix.begin(), kPrefix.end());
  entry.insert(entry.end(), trace_id.begin(), trace_id.end());
  entry.push_back('\0');
  std::lock_guard lock(mu);
  putenv(entry.data());
  installed = std::move(entry);
}

}  // namespace lambda
