#include "lambda/invocation.h"

#include "base/json_fields.h"
#include "base/json_pull.h"

namespace lambda {
namespace {

using base::JsonMismatch;
using base::JsonPull;
using base::JsonToken;
using base::Status;

using base::PullInto;
using base::PullString;

constexpr auto kClientFields = base::JsonFields<ClientApplication>(
    "ClientApplication",
    {{"installation_id", PullInto<&ClientApplication::installation_id, PullString>},
     {"app_title", PullInto<&ClientApplication::app_title, PullString>},
     {"app_version_code", PullInto<&ClientApplication::app_version_code, PullString>},
     {"app_package_name", PullInto<&ClientApplication::app_package_name, PullString>}});

constexpr auto kClientContextFields = base::JsonFields<ClientContext>(
    "ClientContext", {{"client", PullInto<&ClientContext::client, base::PullStruct<kClientFields>>},
                      {"env", PullInto<&ClientContext::env, base::PullStringMap>},
                      {"custom", PullInto<&ClientContext::custom, base::PullStringMap>}});

constexpr auto kCognitoIdentityFields = base::JsonFields<CognitoIdentity>(
    "CognitoIdentity",
    {{"cognitoIdentityId", PullInto<&CognitoIdentity::cognito_identity_id, PullString>},
     {"cognitoIdentityPoolId", PullInto<&CognitoIdentity::cognito_identity_pool_id, PullString>}});

// Decodes the first value of `json`, an object or null, into `out` through its table.
template <const auto& kTable>
Status DecodeObject(std::string_view json,
                    typename std::remove_cvref_t<decltype(kTable)>::Record& out) {
  JsonPull r(json);
  JsonMismatch mismatch;
  POSTS_TRY_ASSIGN(JsonToken top, r.Next());
  POSTS_TRY(base::PullStruct<kTable>(r, top, out, kTable.type, mismatch));
  if (mismatch) return std::unexpected(std::move(*mismatch));
  return {};
}

}  // namespace

Status DecodeClientContext(std::string_view json, ClientContext& out) {
  POSTS_TRY(DecodeObject<kClientContextFields>(json, out));
  // Repeated keys merge once the whole value has been read.
  base::KeepLastValues(out.env);
  base::KeepLastValues(out.custom);
  return {};
}

Status DecodeCognitoIdentity(std::string_view json, CognitoIdentity& out) {
  return DecodeObject<kCognitoIdentityFields>(json, out);
}

}  // namespace lambda
