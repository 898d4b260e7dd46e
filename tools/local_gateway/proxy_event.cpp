#include "local_gateway/proxy_event.h"

#include <ctime>
#include <utility>

#include "base/ascii.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "local_gateway/http_server.h"

namespace local_gateway {
namespace {

using Grouped = std::vector<std::pair<std::string, std::vector<std::string>>>;

std::vector<std::string>& Group(Grouped& groups, std::string_view name, bool ignore_case) {
  for (auto& [key, values] : groups) {
    if (ignore_case ? base::EqualsIgnoreCase(key, name) : key == name) return values;
  }
  return groups.emplace_back(std::string(name), std::vector<std::string>{}).second;
}

// Replaces every value of header `name` with `value`, keeping the first spelling of the name.
void SetHeader(Grouped& headers, std::string_view name, std::string value) {
  for (auto& [key, values] : headers) {
    if (base::EqualsIgnoreCase(key, name)) {
      values.assign(1, std::move(value));
      return;
    }
  }
  headers.emplace_back(std::string(name), std::vector<std::string>{std::move(value)});
}

std::string FormDecode(std::string_view s) {
  if (auto decoded = base::QueryUnescape(s)) return std::move(*decoded);
  return std::string(s);  // API Gateway passes a malformed escape through as it came
}

Grouped ParseQuery(std::string_view query) {
  Grouped params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = FormDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    Group(params, key, false).push_back(std::move(value));
  }
  return params;
}

void WriteSingle(base::JsonWriter& w, std::string_view key, const Grouped& groups) {
  w.Key(key);
  if (groups.empty()) return w.Null();
  w.BeginObject();
  for (const auto& [name, values] : groups) {
    w.Key(name);
    w.String(values.back());
  }
  w.EndObject();
}

void WriteMulti(base::JsonWriter& w, std::string_view key, const Grouped& groups) {
  w.Key(key);
  if (groups.empty()) return w.Null();
  w.BeginObject();
  for (const auto& [name, values] : groups) {
    w.Key(name);
    w.BeginArray();
    for (const std::string& v : values) w.String(v);
    w.EndArray();
  }
  w.EndObject();
}

void WriteStringOrNull(base::JsonWriter& w, std::string_view key, const std::string* value) {
  w.Key(key);
  if (value == nullptr) return w.Null();
  w.String(*value);
}

// "abc123.execute-api.us-east-1.amazonaws.com" -> "abc123"; an IP address stays whole.
std::string DomainPrefix(std::string_view host) {
  if (host.starts_with('[')) return std::string(host.substr(0, host.find(']') + 1));
  host = host.substr(0, host.find(':'));
  bool numeric = host.find_first_not_of("0123456789.") == std::string_view::npos;
  return std::string(numeric ? host : host.substr(0, host.find('.')));
}

std::string RequestTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%d/%b/%Y:%H:%M:%S +0000", &utc);
  return std::string(buf, n);
}

}  // namespace

bool IsBinaryMediaType(std::string_view content_type, const std::vector<std::string>& patterns) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  for (std::string_view pattern : patterns) {
    if (pattern == "*/*") return true;
    if (type.empty()) continue;
    if (pattern.ends_with("/*")) {
      std::string_view major = pattern.substr(0, pattern.size() - 1);  // keeps the slash
      if (type.size() > major.size() &&
          base::EqualsIgnoreCase(type.substr(0, major.size()), major)) {
        return true;
      }
    } else if (base::EqualsIgnoreCase(type, pattern)) {
      return true;
    }
  }
  return false;
}

std::string BuildProxyEvent(const ServerRequest& req, const EventContext& ctx) {
  // The target as sent: origin form "/p?q", or absolute form "http://host/p?q".
  std::string_view target = req.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  target = target.substr(0, target.find('#'));
  size_t question = target.find('?');
  std::string path(target.substr(0, question));
  if (path.empty()) path.push_back('/');
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  Grouped headers;
  for (const HttpField& f : req.headers) Group(headers, f.name, true).push_back(f.value);
  const std::string* forwarded = FindField(req.headers, "X-Forwarded-For");
  SetHeader(headers, "X-Forwarded-For",
            forwarded ? *forwarded + ", " + req.remote_addr : req.remote_addr);
  SetHeader(headers, "X-Forwarded-Port", std::to_string(ctx.local_port));
  SetHeader(headers, "X-Forwarded-Proto", "http");
  SetHeader(headers, "X-Amzn-Trace-Id", ctx.trace_header);
  Grouped query_params = ParseQuery(query);

  bool root = path == "/";
  std::string resource = root ? "/" : "/{proxy+}";
  const std::string* host = FindField(req.headers, "Host");
  std::string domain = host != nullptr && !host->empty() ? *host : "localhost";
  const std::string* content_type = FindField(req.headers, "Content-Type");
  bool binary = !req.body.empty() &&
                IsBinaryMediaType(content_type ? *content_type : "", ctx.binary_media_types);

  std::string out;
  out.reserve(1024 + req.body.size() * 4 / 3);
  base::JsonWriter w(out, false);
  w.BeginObject();
  w.Key("resource");
  w.String(resource);
  w.Key("path");
  w.String(path);
  w.Key("httpMethod");
  w.String(req.method);
  WriteSingle(w, "headers", headers);
  WriteMulti(w, "multiValueHeaders", headers);
  WriteSingle(w, "queryStringParameters", query_params);
  WriteMulti(w, "multiValueQueryStringParameters", query_params);

  w.Key("requestContext");
  w.BeginObject();
  w.Key("accountId");
  w.String(ctx.account_id);
  w.Key("apiId");
  w.String(ctx.api_id);
  w.Key("domainName");
  w.String(domain);
  w.Key("domainPrefix");
  w.String(DomainPrefix(domain));
  w.Key("extendedRequestId");
  w.String(ctx.extended_request_id);
  w.Key("httpMethod");
  w.String(req.method);
  w.Key("identity");
  w.BeginObject();
  for (std::string_view key : {"accessKey", "accountId", "caller", "cognitoAuthenticationProvider",
                               "cognitoAuthenticationType", "cognitoIdentityId",
                               "cognitoIdentityPoolId", "principalOrgId"}) {
    w.Key(key);
    w.Null();
  }
  w.Key("sourceIp");
  w.String(req.remote_addr);
  w.Key("user");
  w.Null();
  WriteStringOrNull(w, "userAgent", FindField(req.headers, "User-Agent"));
  w.Key("userArn");
  w.Null();
  w.EndObject();
  w.Key("path");
  w.String(ctx.stage_in_url ? "/" + ctx.stage + path : path);
  w.Key("protocol");
  w.String(req.version);
  w.Key("requestId");
  w.String(ctx.request_id);
  w.Key("requestTime");
  w.String(RequestTime(ctx.time));
  w.Key("requestTimeEpoch");
  w.Int(std::chrono::duration_cast<std::chrono::milliseconds>(ctx.time.time_since_epoch()).count());
  w.Key("resourceId");
  w.String(ctx.resource_id);
  w.Key("resourcePath");
  w.String(resource);
  w.Key("stage");
  w.String(ctx.stage);
  w.EndObject();

  w.Key("pathParameters");
  if (root) {
    w.Null();
  } else {
    w.BeginObject();
    w.Key("proxy");
    std::string_view proxy = std::string_view(path).substr(path.front() == '/' ? 1 : 0);
    auto decoded = base::PathUnescape(proxy);
    w.String(decoded ? *decoded : std::string(proxy));
    w.EndObject();
  }
  w.Key("stageVariables");
  w.Null();
  w.Key("body");
  if (req.body.empty()) {
    w.Null();
  } else {
    w.String(binary ? base::Base64Encode(req.body) : req.body);
  }
  w.Key("isBase64Encoded");
  w.Bool(binary);
  w.EndObject();
  return out;
}

}  // namespace local_gateway
