#include "lambda/proxy.h"

#include <array>
#include <span>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace lambda {
namespace {

using base::JsonMismatch;
using base::JsonPull;
using base::JsonToken;
using base::Status;

// What the maps and lists of one event (headers, query, parameters, variables, authorizer) may
// take once decoded and converted. An event of Lambda's 6 MB made of tiny header names or empty
// values would need about 15 times its size; API Gateway never sends more than a few kilobytes of
// headers and query.
constexpr std::size_t kMaxEventMapBytes = 40 << 20;

// Maps decode like Go maps: null empties the map, an object merges into it.
Status ReadMap(JsonPull& r, JsonToken t, StringMap& out, std::string_view where,
               JsonMismatch& mismatch) {
  if (t == JsonToken::kNull) {
    out.clear();
    return {};
  }
  return base::PullStringMap(r, t, out, where, mismatch);
}

Status ReadListMap(JsonPull& r, JsonToken t, StringListMap& out, std::string_view where,
                   JsonMismatch& mismatch) {
  if (t == JsonToken::kNull) {
    out.clear();
    return {};
  }
  return base::PullStringListMap(r, t, out, where, mismatch);
}

Status DecodeIdentity(JsonPull& r, JsonToken t, ProxyRequestIdentity& id, JsonMismatch& mismatch) {
  POSTS_TRY_ASSIGN(bool object, base::PullObject(r, t, "ProxyRequestContext.identity", mismatch));
  if (!object) return {};
  static constexpr std::array<std::string_view, 13> kNames = {"cognitoIdentityPoolId",
                                                              "accountId",
                                                              "cognitoIdentityId",
                                                              "caller",
                                                              "apiKey",
                                                              "apiKeyId",
                                                              "accessKey",
                                                              "sourceIp",
                                                              "cognitoAuthenticationType",
                                                              "cognitoAuthenticationProvider",
                                                              "userArn",
                                                              "userAgent",
                                                              "user"};
  std::string* fields[] = {&id.cognito_identity_pool_id,
                           &id.account_id,
                           &id.cognito_identity_id,
                           &id.caller,
                           &id.api_key,
                           &id.api_key_id,
                           &id.access_key,
                           &id.source_ip,
                           &id.cognito_authentication_type,
                           &id.cognito_authentication_provider,
                           &id.user_arn,
                           &id.user_agent,
                           &id.user};
  return base::PullMembers(r, kNames, [&](std::size_t i, JsonToken value) {
    std::string where = "ProxyRequestIdentity." + std::string(kNames[i]);
    return base::PullString(r, value, *fields[i], where, mismatch);
  });
}

Status DecodeRequestContext(JsonPull& r, JsonToken t, ProxyRequestContext& rc,
                            JsonMismatch& mismatch) {
  POSTS_TRY_ASSIGN(bool object, base::PullObject(r, t, "ProxyRequest.requestContext", mismatch));
  if (!object) return {};
  enum Field {
    kAccountId,
    kResourceId,
    kOperationName,
    kStage,
    kDomainName,
    kDomainPrefix,
    kRequestId,
    kExtendedRequestId,
    kProtocol,
    kIdentity,
    kResourcePath,
    kPath,
    kAuthorizer,
    kHttpMethod,
    kRequestTime,
    kRequestTimeEpoch,
    kApiId
  };
  static constexpr std::array<std::string_view, 17> kNames = {
      "accountId",        "resourceId", "operationName",     "stage",      "domainName",
      "domainPrefix",     "requestId",  "extendedRequestId", "protocol",   "identity",
      "resourcePath",     "path",       "authorizer",        "httpMethod", "requestTime",
      "requestTimeEpoch", "apiId"};
  return base::PullMembers(r, kNames, [&](std::size_t i, JsonToken value) -> Status {
    std::string where = "ProxyRequestContext." + std::string(kNames[i]);
    std::string* text = nullptr;
    switch (static_cast<Field>(i)) {
      case kAccountId:
        text = &rc.account_id;
        break;
      case kResourceId:
        text = &rc.resource_id;
        break;
      case kOperationName:
        text = &rc.operation_name;
        break;
      case kStage:
        text = &rc.stage;
        break;
      case kDomainName:
        text = &rc.domain_name;
        break;
      case kDomainPrefix:
        text = &rc.domain_prefix;
        break;
      case kRequestId:
        text = &rc.request_id;
        break;
      case kExtendedRequestId:
        text = &rc.extended_request_id;
        break;
      case kProtocol:
        text = &rc.protocol;
        break;
      case kResourcePath:
        text = &rc.resource_path;
        break;
      case kPath:
        text = &rc.path;
        break;
      case kHttpMethod:
        text = &rc.http_method;
        break;
      case kRequestTime:
        text = &rc.request_time;
        break;
      case kApiId:
        text = &rc.api_id;
        break;
      case kIdentity:
        return DecodeIdentity(r, value, rc.identity, mismatch);
      case kRequestTimeEpoch:
        return base::PullInt64(r, value, rc.request_time_epoch, where, mismatch);
      case kAuthorizer:
        if (value == JsonToken::kNull) {
          rc.authorizer.clear();
          return {};
        }
        return base::PullRawMap(r, value, rc.authorizer, where, mismatch);
    }
    return base::PullString(r, value, *text, where, mismatch);
  });
}

}  // namespace

base::Result<ProxyRequest> DecodeProxyRequest(std::string_view json) {
  ProxyRequest req;
  JsonPull r(json);
  r.set_memory_budget(kMaxEventMapBytes);
  POSTS_TRY_ASSIGN(JsonToken top, r.Next());
  if (top == JsonToken::kNull) return req;
  if (top != JsonToken::kBeginObject) {
    POSTS_TRY(r.SkipRest(top));
    return base::Fail("json: cannot unmarshal " + std::string(base::JsonTokenTypeName(top)) +
                          " into value of type ProxyRequest",
                      "UnmarshalTypeError");
  }
  enum Field {
    kResource,
    kPath,
    kHttpMethod,
    kHeaders,
    kMultiValueHeaders,
    kQuery,
    kMultiValueQuery,
    kPathParameters,
    kStageVariables,
    kRequestContext,
    kBody,
    kIsBase64Encoded
  };
  static constexpr std::array<std::string_view, 12> kNames = {"resource",
                                                              "path",
                                                              "httpMethod",
                                                              "headers",
                                                              "multiValueHeaders",
                                                              "queryStringParameters",
                                                              "multiValueQueryStringParameters",
                                                              "pathParameters",
                                                              "stageVariables",
                                                              "requestContext",
                                                              "body",
                                                              "isBase64Encoded"};
  JsonMismatch mismatch;
  POSTS_TRY(base::PullMembers(r, kNames, [&](std::size_t i, JsonToken value) -> Status {
    std::string where = "ProxyRequest." + std::string(kNames[i]);
    switch (static_cast<Field>(i)) {
      case kResource:
        return base::PullString(r, value, req.resource, where, mismatch);
      case kPath:
        return base::PullString(r, value, req.path, where, mismatch);
      case kHttpMethod:
        return base::PullString(r, value, req.http_method, where, mismatch);
      case kHeaders:
        return ReadMap(r, value, req.headers, where, mismatch);
      case kMultiValueHeaders:
        if (value == JsonToken::kNull) {
          req.multi_value_headers.reset();
          return {};
        }
        if (!req.multi_value_headers) req.multi_value_headers.emplace();
        return ReadListMap(r, value, *req.multi_value_headers, where, mismatch);
      case kQuery:
        return ReadMap(r, value, req.query_string_parameters, where, mismatch);
      case kMultiValueQuery:
        return ReadListMap(r, value, req.multi_value_query_string_parameters, where, mismatch);
      case kPathParameters:
        return ReadMap(r, value, req.path_parameters, where, mismatch);
      case kStageVariables:
        return ReadMap(r, value, req.stage_variables, where, mismatch);
      case kRequestContext:
        return DecodeRequestContext(r, value, req.request_context, mismatch);
      case kBody:
        return base::PullString(r, value, req.body, where, mismatch);
      case kIsBase64Encoded:
        return base::PullBool(r, value, req.is_base64_encoded, where, mismatch);
    }
    return {};
  }));
  if (mismatch) return std::unexpected(std::move(*mismatch));
  // Repeated keys, within one member or across repeated members, merge once at the end.
  base::KeepLastValues(req.headers);
  if (req.multi_value_headers) base::KeepLastValues(*req.multi_value_headers);
  base::KeepLastValues(req.query_string_parameters);
  base::KeepLastValues(req.multi_value_query_string_parameters);
  base::KeepLastValues(req.path_parameters);
  base::KeepLastValues(req.stage_variables);
  base::KeepLastValues(req.request_context.authorizer);
  return req;
}

void EncodeProxyResponse(const ProxyResponse& response, std::string& out) {
  base::JsonWriter w(out, /*escape_html=*/false);
  w.BeginObject();
  w.Key("statusCode");
  w.Int(response.status_code);
  w.Key("headers");
  w.Null();
  w.Key("multiValueHeaders");
  w.BeginObject();
  for (const auto& [name, values] : response.multi_value_headers) {
    w.Key(name);
    w.BeginArray();
    for (const auto& value : values) w.String(value);
    w.EndArray();
  }
  w.EndObject();
  w.Key("body");
  w.String(response.body);
  if (response.is_base64_encoded) {
    w.Key("isBase64Encoded");
    w.Bool(true);
  }
  w.EndObject();
}

}  // namespace lambda
