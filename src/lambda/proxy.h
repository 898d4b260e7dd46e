// API Gateway REST proxy documents (payload format 1.0): the event in and the response out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_pull.h"

namespace lambda {

// Members keep the order of their first appearance in the event; a repeated key takes the last
// value. Lookups are rare, so no index is kept.
using StringMap = base::JsonStringMap;
using StringListMap = base::JsonStringListMap;

struct ProxyRequestIdentity {
  std::string cognito_identity_pool_id, account_id, cognito_identity_id, caller, api_key,
      api_key_id, access_key, source_ip, cognito_authentication_type,
      cognito_authentication_provider, user_arn, user_agent, user;
};

struct ProxyRequestContext {
  std::string account_id, resource_id, operation_name, stage, domain_name, domain_prefix,
      request_id, extended_request_id, protocol;
  ProxyRequestIdentity identity;
  std::string resource_path, path;
  // "authorizer": text -> any JSON value, each kept as its JSON text (checked, not decoded: no
  // handler reads it, and a document tree would cost many times the event's size).
  StringMap authorizer;
  std::string http_method, request_time;
  std::int64_t request_time_epoch = 0;
  std::string api_id;
};

struct ProxyRequest {
  std::string resource;
  std::string path;
  std::string http_method;
  StringMap headers;
  std::optional<StringListMap> multi_value_headers;  // nullopt: absent or null
  StringMap query_string_parameters;
  StringListMap multi_value_query_string_parameters;
  StringMap path_parameters;
  StringMap stage_variables;
  ProxyRequestContext request_context;
  std::string body;
  bool is_base64_encoded = false;
};

// Lambda's limit on the response document a function returns (6 MB); larger ones fail the
// invocation, which API Gateway answers with a bare 502.
inline constexpr std::size_t kMaxResponseDocumentBytes = 6'291'456;
// What the document around the body (status code, headers, members) is given of that limit: the
// responses of this service carry a few short headers.
inline constexpr std::size_t kResponseDocumentReserve = 16 << 10;

struct ProxyResponse {
  int status_code = 0;
  // Headers travel only as multi-value headers; "headers" is always encoded as null.
  std::map<std::string, std::vector<std::string>, std::less<>> multi_value_headers;
  // The text, or (body_embedded) the text already escaped as the contents of a JSON string: a
  // JSON body rendered in that form in one pass, valid UTF-8 by construction.
  std::string body;
  bool body_embedded = false;
  bool is_base64_encoded = false;
};

// Decodes the first JSON value of `json` as an event: members matched by exact key, else ignoring
// case; unknown members ignored; null leaves a field empty; a member of the wrong type fails (after
// the whole value has been read, so a syntax error wins). The value must be an object or null.
// Reads the text once without building a document: memory is the event's fields themselves, and
// an event whose maps and lists would take more than 40 MiB fails (LimitError) before they do.
base::Result<ProxyRequest> DecodeProxyRequest(std::string_view json);

// Appends the compact response document, without HTML escaping. An embedded body is copied
// between the quotes as it is.
void EncodeProxyResponse(const ProxyResponse& response, std::string& out);

}  // namespace lambda
