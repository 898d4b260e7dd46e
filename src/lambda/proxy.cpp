#include "lambda/proxy.h"

#include <array>
#include <string_view>

#include "base/json_writer.h"

namespace lambda {
namespace {

using base::JsonValue;
using base::Status;

// Maps decode like Go maps: null empties the map, an object merges into it.
Status ReadMap(const JsonValue& v, StringMap& out, std::string_view where) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  return base::ReadStringMap(v, out, where);
}

Status ReadListMap(const JsonValue& v, StringListMap& out, std::string_view where) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  return base::ReadStringListMap(v, out, where);
}

Status RequireObject(const JsonValue& v, std::string_view where) {
  if (v.type() == JsonValue::Type::kObject) return {};
  return std::unexpected(base::JsonTypeError(v, where, "object"));
}

Status DecodeIdentity(const JsonValue& v, ProxyRequestIdentity& id) {
  if (v.is_null()) return {};
  TRY_STATUS(RequireObject(v, "ProxyRequestContext.identity"));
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
  for (const auto& [key, value] : v.members()) {
    int i = base::MatchField(key, kNames);
    if (i < 0) continue;
    std::string where = "ProxyRequestIdentity." + std::string(kNames[i]);
    TRY_STATUS(base::ReadString(value, *fields[i], where));
  }
  return {};
}

Status DecodeRequestContext(const JsonValue& v, ProxyRequestContext& rc) {
  if (v.is_null()) return {};
  TRY_STATUS(RequireObject(v, "ProxyRequest.requestContext"));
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
  for (const auto& [key, value] : v.members()) {
    int i = base::MatchField(key, kNames);
    if (i < 0) continue;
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
        TRY_STATUS(DecodeIdentity(value, rc.identity));
        break;
      case kRequestTimeEpoch:
        TRY_STATUS(base::ReadInt64(value, rc.request_time_epoch, where));
        break;
      case kAuthorizer:
        if (value.is_null()) {
          rc.authorizer.clear();
          break;
        }
        TRY_STATUS(RequireObject(value, where));
        for (const auto& member : value.members()) rc.authorizer.push_back(member);
        break;
    }
    if (text != nullptr) TRY_STATUS(base::ReadString(value, *text, where));
  }
  return {};
}

}  // namespace

base::Result<ProxyRequest> DecodeProxyRequest(const JsonValue& json) {
  ProxyRequest req;
  if (json.is_null()) return req;
  if (json.type() != JsonValue::Type::kObject) {
    return base::Fail("json: cannot unmarshal " + std::string(json.TypeName()) +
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
  for (const auto& [key, value] : json.members()) {
    int i = base::MatchField(key, kNames);
    if (i < 0) continue;
    std::string where = "ProxyRequest." + std::string(kNames[i]);
    switch (static_cast<Field>(i)) {
      case kResource:
        TRY_STATUS(base::ReadString(value, req.resource, where));
        break;
      case kPath:
        TRY_STATUS(base::ReadString(value, req.path, where));
        break;
      case kHttpMethod:
        TRY_STATUS(base::ReadString(value, req.http_method, where));
        break;
      case kHeaders:
        TRY_STATUS(ReadMap(value, req.headers, where));
        break;
      case kMultiValueHeaders:
        if (value.is_null()) {
          req.multi_value_headers.reset();
        } else {
          if (!req.multi_value_headers) req.multi_value_headers.emplace();
          TRY_STATUS(ReadListMap(value, *req.multi_value_headers, where));
        }
        break;
      case kQuery:
        TRY_STATUS(ReadMap(value, req.query_string_parameters, where));
        break;
      case kMultiValueQuery:
        TRY_STATUS(ReadListMap(value, req.multi_value_query_string_parameters, where));
        break;
      case kPathParameters:
        TRY_STATUS(ReadMap(value, req.path_parameters, where));
        break;
      case kStageVariables:
        TRY_STATUS(ReadMap(value, req.stage_variables, where));
        break;
      case kRequestContext:
        TRY_STATUS(DecodeRequestContext(value, req.request_context));
        break;
      case kBody:
        TRY_STATUS(base::ReadString(value, req.body, where));
        break;
      case kIsBase64Encoded:
        TRY_STATUS(base::ReadBool(value, req.is_base64_encoded, where));
        break;
    }
  }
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
