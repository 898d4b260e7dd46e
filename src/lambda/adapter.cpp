#include "lambda/adapter.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/escape.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"

namespace lambda {
namespace {

constexpr std::string_view kServerAddressVariable = "PROXY_SERVER_ADDRESS";

void PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  base::WriteAll(STDOUT_FILENO, line);
}

void AppendQueryPair(std::string& query, std::string_view key, std::string_view value) {
  if (!query.empty()) query.push_back('&');
  base::AppendQueryEscape(query, key);
  query.push_back('=');
  base::AppendQueryEscape(query, value);
}

}  // namespace

namespace {

bool HasContentType(const base::HeaderMap& header) {
  auto it = header.find("Content-Type");
  if (it == header.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [](const std::string& v) { return !v.empty(); });
}

}  // namespace

std::size_t ResponseCapture::Write(std::string_view bytes) {
  if (!status_) status_ = 200;
  if (body_embedded_) {
    // More bytes after an embedded JSON body: the body goes back to plain text.
    body_ = base::JsonTextOfEmbedded(body_);
    body_embedded_ = false;
  }
  if (!HasContentType(header_))
    base::AddHeader(header_, "Content-Type", std::string(base::DetectContentType(bytes)));
  body_.append(bytes);
  return bytes.size();
}

bool ResponseCapture::TakesEmbeddedJson() const { return body_.empty() && HasContentType(header_); }

std::size_t ResponseCapture::WriteEmbeddedJson(std::string escaped, std::size_t size) {
  if (!TakesEmbeddedJson()) return Write(base::JsonTextOfEmbedded(escaped));
  if (!status_) status_ = 200;
  body_ = std::move(escaped);  // the body is empty while it takes an embedded text
  body_embedded_ = true;
  return size;
}

std::size_t ResponseCapture::BodyBudget() const {
  return kMaxResponseDocumentBytes - kResponseDocumentReserve;
}

std::string ResponseCapture::body() const {
  return body_embedded_ ? base::JsonTextOfEmbedded(body_) : body_;
}

std::shared_ptr<CloseSignal> ResponseCapture::RegisterCloseObserver() {
  close_observers_.push_back(std::make_shared<CloseSignal>());
  return close_observers_.back();
}

namespace {

// ConvertEvent on an event that the caller holds: its body and headers move into the request; its
// request context and stage variables stay.
base::Result<base::HttpRequest> ConvertInto(const std::string& base_path, ProxyRequest& event) {
  base::HttpRequest req;
  if (event.is_base64_encoded) {
    POSTS_TRY_ASSIGN(req.body, base::Base64Decode(event.body));
  } else {
    req.body = std::move(event.body);
  }

  std::string path = event.path;
  if (base_path.size() > 1) {
    if (std::size_t at = path.find(base_path); at == 0) path.erase(0, base_path.size());
  }
  if (!path.starts_with('/')) path.insert(path.begin(), '/');

  std::string url_text;
  if (const char* server = std::getenv(kServerAddressVariable.data()); server != nullptr) {
    url_text = server;
  } else {
    url_text = "https://" + event.request_context.domain_name;
  }
  url_text += path;

  std::string query;
  if (!event.multi_value_query_string_parameters.empty()) {
    for (const auto& [key, values] : event.multi_value_query_string_parameters) {
      for (const auto& value : values) AppendQueryPair(query, key, value);
    }
  } else {
    for (const auto& [key, value] : event.query_string_parameters)
      AppendQueryPair(query, key, value);
  }
  if (!query.empty()) url_text += "?" + query;

  req.method = event.http_method;
  for (char& c : req.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (req.method.empty()) req.method = "GET";

  auto url = base::IsHttpToken(req.method)
                 ? base::ParseUrl(url_text)
                 : base::Fail("net/http: invalid method " + base::Quote(req.method));
  if (!url) {
    // Method and path come from the event: escaped, so that no byte of theirs can end the line.
    std::string line = "Could not convert request ";
    base::AppendEscaped(line, event.http_method);
    line.push_back(':');
    base::AppendEscaped(line, event.path);
    PrintLine(line + " to an HTTP request");
    base::LogLine(url.error().message());
    return std::unexpected(std::move(url).error());
  }
  req.url = std::move(*url);
  req.host = req.url.host;
  req.content_length = static_cast<std::int64_t>(req.body.size());
  req.remote_addr = event.request_context.identity.source_ip;

  // The values move from the event into the request: a header-heavy event is held once.
  if (event.multi_value_headers) {
    for (auto& [name, values] : *event.multi_value_headers) {
      std::string key = base::CanonicalHeaderKey(name);
      auto it = req.header.find(key);
      if (it == req.header.end()) {
        req.header.emplace(std::move(key), std::move(values));
      } else {
        for (auto& value : values) it->second.push_back(std::move(value));
      }
    }
  } else {
    for (auto& [name, value] : event.headers) {
      base::AddHeader(req.header, base::CanonicalHeaderKey(name), std::move(value));
    }
  }

  req.request_uri = req.url.EscapedPath();
  if (req.request_uri.empty()) req.request_uri = "/";
  if (!req.url.raw_query.empty()) req.request_uri += "?" + req.url.raw_query;
  return req;
}

}  // namespace

base::Result<base::HttpRequest> ConvertEvent(const std::string& base_path, ProxyRequest event) {
  return ConvertInto(base_path, event);
}

base::Result<ProxyResponse> BuildProxyResponse(ResponseCapture& capture) {
  for (auto& observer : capture.close_observers_) {
    if (!observer->signalled) {
      observer->signalled = true;
      observer->value = true;
    }
  }
  if (!capture.status_) return base::Fail("Status code not set on response");
  ProxyResponse response;
  response.status_code = *capture.status_;
  response.multi_value_headers = std::move(capture.header_);
  if (capture.body_embedded_) {
    response.body = std::move(capture.body_);
    response.body_embedded = true;
  } else if (base::ValidUtf8Prefix(capture.body_) == capture.body_.size()) {
    response.body = std::move(capture.body_);
  } else {
    response.body = base::Base64Encode(capture.body_);
    response.is_base64_encoded = true;
  }
  return response;
}

base::Result<ProxyResponse> LambdaAdapter::ProxyEvent(const InvocationContext& context,
                                                      ProxyRequest event) const {
  auto fail = [](std::string_view format_head, const base::Error& inner) {
    std::string text = std::string(format_head) + inner.message();
    PrintLine(text);
    return base::Fail(std::move(text));
  };
  auto request = ConvertInto(base_path_, event);
  if (!request) {
    base::LogLine(request.error().message());
    return fail("Could not convert proxy event to request: ", request.error());
  }
  request->deadline = context.deadline;
  // Behind a default execute-api URL the client's path starts with the stage, which the event's
  // path lacks: the stage is then a prefix the client sees, as a forwarded prefix is, and a
  // redirect must keep it. A forwarded prefix sent with the request takes precedence.
  if (const std::string& stage = event.request_context.stage;
      !stage.empty() && event.request_context.path == "/" + stage + event.path &&
      std::all_of(stage.begin(), stage.end(),
                  [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-';
                  }) &&
      request->header.find("X-Forwarded-Prefix") == request->header.end()) {
    base::AddHeader(request->header, "X-Forwarded-Prefix", "/" + stage);
  }
  request->context_value = std::make_shared<RequestContextValue>(RequestContextValue{
      context.record, std::move(event.request_context), std::move(event.stage_variables)});

  ResponseCapture capture;
  handler_(*request, capture);
  auto response = BuildProxyResponse(capture);
  if (!response) return fail("Error while generating proxy response: ", response.error());
  return response;
}

}  // namespace lambda
