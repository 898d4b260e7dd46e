#include "lambda/proxy.h"

#include <optional>
#include <string_view>

#include "base/json_fields.h"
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

// Maps decode like Go maps: null empties the map, an object merges into it (read by `kPull`).
template <typename Map, auto kPull>
Status ReadMap(JsonPull& r, JsonToken t, Map& out, std::string_view where, JsonMismatch& mismatch) {
  if (t == JsonToken::kNull) {
    out.clear();
    return {};
  }
  return kPull(r, t, out, where, mismatch);
}
constexpr auto kMap = &ReadMap<StringMap, base::PullStringMap>;
constexpr auto kListMap = &ReadMap<StringListMap, base::PullStringListMap>;
// Authorizer values are kept as their JSON text.
constexpr auto kRawMap = &ReadMap<StringMap, base::PullRawMap>;

// Null leaves no map at all; an object merges into the map, made when there is none.
Status ReadOptionalListMap(JsonPull& r, JsonToken t, std::optional<StringListMap>& out,
                           std::string_view where, JsonMismatch& mismatch) {
  if (t == JsonToken::kNull) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return base::PullStringListMap(r, t, *out, where, mismatch);
}

using base::PullInt64;
using base::PullInto;
using base::PullString;

using Identity = ProxyRequestIdentity;
constexpr auto kIdentityFields = base::JsonFields<Identity>(
    "ProxyRequestIdentity",
    {{"cognitoIdentityPoolId", PullInto<&Identity::cognito_identity_pool_id, PullString>},
     {"accountId", PullInto<&Identity::account_id, PullString>},
     {"cognitoIdentityId", PullInto<&Identity::cognito_identity_id, PullString>},
     {"caller", PullInto<&Identity::caller, PullString>},
     {"apiKey", PullInto<&Identity::api_key, PullString>},
     {"apiKeyId", PullInto<&Identity::api_key_id, PullString>},
     {"accessKey", PullInto<&Identity::access_key, PullString>},
     {"sourceIp", PullInto<&Identity::source_ip, PullString>},
     {"cognitoAuthenticationType", PullInto<&Identity::cognito_authentication_type, PullString>},
     {"cognitoAuthenticationProvider",
      PullInto<&Identity::cognito_authentication_provider, PullString>},
     {"userArn", PullInto<&Identity::user_arn, PullString>},
     {"userAgent", PullInto<&Identity::user_agent, PullString>},
     {"user", PullInto<&Identity::user, PullString>}});

using Context = ProxyRequestContext;
constexpr auto kContextFields = base::JsonFields<Context>(
    "ProxyRequestContext",
    {{"accountId", PullInto<&Context::account_id, PullString>},
     {"resourceId", PullInto<&Context::resource_id, PullString>},
     {"operationName", PullInto<&Context::operation_name, PullString>},
     {"stage", PullInto<&Context::stage, PullString>},
     {"domainName", PullInto<&Context::domain_name, PullString>},
     {"domainPrefix", PullInto<&Context::domain_prefix, PullString>},
     {"requestId", PullInto<&Context::request_id, PullString>},
     {"extendedRequestId", PullInto<&Context::extended_request_id, PullString>},
     {"protocol", PullInto<&Context::protocol, PullString>},
     {"identity", PullInto<&Context::identity, base::PullStruct<kIdentityFields>>},
     {"resourcePath", PullInto<&Context::resource_path, PullString>},
     {"path", PullInto<&Context::path, PullString>},
     {"authorizer", PullInto<&Context::authorizer, kRawMap>},
     {"httpMethod", PullInto<&Context::http_method, PullString>},
     {"requestTime", PullInto<&Context::request_time, PullString>},
     {"requestTimeEpoch", PullInto<&Context::request_time_epoch, PullInt64>},
     {"apiId", PullInto<&Context::api_id, PullString>}});

using Request = ProxyRequest;
constexpr auto kRequestFields = base::JsonFields<Request>(
    "ProxyRequest",
    {{"resource", PullInto<&Request::resource, PullString>},
     {"path", PullInto<&Request::path, PullString>},
     {"httpMethod", PullInto<&Request::http_method, PullString>},
     {"headers", PullInto<&Request::headers, kMap>},
     {"multiValueHeaders", PullInto<&Request::multi_value_headers, ReadOptionalListMap>},
     {"queryStringParameters", PullInto<&Request::query_string_parameters, kMap>},
     {"multiValueQueryStringParameters",
      PullInto<&Request::multi_value_query_string_parameters, kListMap>},
     {"pathParameters", PullInto<&Request::path_parameters, kMap>},
     {"stageVariables", PullInto<&Request::stage_variables, kMap>},
     {"requestContext", PullInto<&Request::request_context, base::PullStruct<kContextFields>>},
     {"body", PullInto<&Request::body, PullString>},
     {"isBase64Encoded", PullInto<&Request::is_base64_encoded, base::PullBool>}});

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
  JsonMismatch mismatch;
  POSTS_TRY(base::PullFields(r, kRequestFields, req, mismatch));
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
  if (response.body_embedded) {
    w.PlainString(response.body);
  } else {
    w.String(response.body);
  }
  if (response.is_base64_encoded) {
    w.Key("isBase64Encoded");
    w.Bool(true);
  }
  w.EndObject();
}

}  // namespace lambda
