// The in-process HTTP request and the response-writer interface shared by the Lambda adapter (which
// builds requests and captures responses) and the router (which serves requests into a writer).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"

namespace base {

// Header name (canonical form) -> values in the order added. Iterates in ascending key order.
using HeaderMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// "content-type" -> "Content-Type": first letter and every letter after "-" upper case, the rest
// lower case. A name holding a byte not allowed in an HTTP token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
bool IsHttpToken(std::string_view s);

// First value of `name` (canonical form expected), or "" when absent.
std::string_view HeaderValue(const HeaderMap& headers, std::string_view name);
void AddHeader(HeaderMap& headers, std::string_view name, std::string value);
void SetHeader(HeaderMap& headers, std::string_view name, std::string value);

struct HttpRequest {
  std::string method;  // upper case
  Url url;
  std::string proto = "HTTP/1.1";
  HeaderMap header;
  std::string body;
  std::int64_t content_length = 0;
  std::string host;
  std::string remote_addr;
  std::string request_uri;
  // When the invocation that carried the request must be finished, if known.
  std::optional<std::chrono::system_clock::time_point> deadline;
  // Values attached by the layer that built the request; opaque to handlers.
  std::shared_ptr<const void> context_value;
};

// Where a response goes. Implementations: the Lambda adapter's in-memory capture, test writers.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The live header map; changes made before the response is finished reach it.
  virtual HeaderMap& Header() = 0;
  // Appends body bytes; sets status 200 first when none was set. Returns the count written.
  virtual std::size_t Write(std::string_view bytes) = 0;
  virtual void WriteHeader(int status) = 0;

  // A writer that hands its body on as a JSON string value (the proxy response) can take a JSON
  // body already escaped in that form, so that the JSON is written once, not written and escaped
  // again. Whether it takes one now: only while nothing has been written to the body.
  virtual bool TakesEmbeddedJson() const { return false; }
  // Appends a JSON text given as AppendJsonStringContents would write it (as an embedded
  // JsonWriter does), `size` bytes long unescaped; returns `size`. The buffer is handed over, so
  // that a writer keeping the embedded form keeps it without a copy. The default writes the text
  // itself through Write.
  virtual std::size_t WriteEmbeddedJson(std::string escaped, std::size_t size);

  // The most body bytes (in the form the writer takes them) the response can carry: a writer
  // whose response has a size limit says so; unlimited by default.
  virtual std::size_t BodyBudget() const { return static_cast<std::size_t>(-1); }
};

// "Moved Permanently" for 301 and so on; "" for an unknown code.
std::string_view StatusText(int code);

}  // namespace base
