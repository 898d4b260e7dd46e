// Fuzz target for invocation events: any bytes either fail to parse (with the same syntax error
// from the event decoder as from the document parser) or decode as a proxy event with an error
// value, or convert into a request that the real route table serves. Every served
// request writes one request-log line (a trailing-slash redirect none) and gets a response whose
// document is valid JSON carrying the captured status and body.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/log.h"
#include "base/text.h"
#include "lambda/proxy.h"
#include "route_table_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Conversion failures are printed on standard output and the process log; keep the fuzzer's
  // own output readable. PROXY_SERVER_ADDRESS would replace the event's domain.
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDOUT_FILENO);
  base::SetLogFd(null_fd);
  ::unsetenv("PROXY_SERVER_ADDRESS");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The event decoder reads tokens without a document; its syntax verdict must be the tree
  // parser's, message for message.
  auto json = base::ParseJson(text);
  auto event = lambda::DecodeProxyRequest(text);
  if (!json) {
    if (event || event.error().message() != json.error().message()) __builtin_trap();
    return 0;
  }
  if (!event) return 0;

  auto request = lambda::ConvertEvent("", *event);
  if (!request) return 0;
  if (!request->request_uri.starts_with('/')) __builtin_trap();
  if (request->method.empty() || !base::IsHttpToken(request->method)) __builtin_trap();
  if (!event->is_base64_encoded && request->body != event->body) __builtin_trap();

  lambda::ResponseCapture capture = route_table_fuzz::Serve(*request);
  // One log line per routed or 404 request, whatever the event's path, query, headers or source
  // address hold (no route here records an error, so nothing follows the line); a trailing-slash
  // redirect writes none.
  std::string log = route_table_fuzz::ServedLog();
  if (*capture.status() == 301 || *capture.status() == 307) {
    if (!log.empty()) __builtin_trap();
  } else if (!log.starts_with("[TRELLIS] ") || log.find('\n') != log.size() - 1) {
    __builtin_trap();
  }
  const std::string body = capture.body();
  auto response = lambda::BuildProxyResponse(capture);
  if (!response) __builtin_trap();

  std::string document;
  lambda::EncodeProxyResponse(*response, document);
  auto decoded = base::ParseJson(document);
  if (!decoded || decoded->type() != base::JsonValue::Type::kObject) __builtin_trap();
  std::string round_body;
  bool base64 = false;
  std::int64_t status = 0;
  for (const auto& [key, value] : decoded->members()) {
    if (key == "statusCode") {
      if (!base::ReadInt64(value, status, key)) __builtin_trap();
    } else if (key == "body") {
      if (!base::ReadString(value, round_body, key)) __builtin_trap();
    } else if (key == "isBase64Encoded") {
      if (!base::ReadBool(value, base64, key)) __builtin_trap();
    }
  }
  if (status != *capture.status()) __builtin_trap();
  if (base64) {
    auto raw = base::Base64Decode(round_body);
    if (!raw || *raw != body) __builtin_trap();
  } else if (round_body != body) {
    __builtin_trap();
  }
  return 0;
}
