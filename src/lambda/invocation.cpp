#include "lambda/invocation.h"

#include <array>

#include "base/json_reader.h"

namespace lambda {
namespace {

using base::JsonValue;
using base::Status;

Status RequireObject(const JsonValue& v, std::string_view where) {
  if (v.is_null() || v.type() == JsonValue::Type::kObject) return {};
  return std::unexpected(base::JsonTypeError(v, where, "object"));
}

}  // namespace

Status DecodeClientContext(std::string_view json, ClientContext& out) {
  TRY_ASSIGN(JsonValue doc, base::ParseJson(json));
  TRY_STATUS(RequireObject(doc, "ClientContext"));
  static constexpr std::array<std::string_view, 3> kNames = {"client", "env", "custom"};
  static constexpr std::array<std::string_view, 4> kClientNames = {
      "installation_id", "app_title", "app_version_code", "app_package_name"};
  for (const auto& [key, value] : doc.members()) {
    switch (base::MatchField(key, kNames)) {
      case 0: {
        TRY_STATUS(RequireObject(value, "ClientContext.client"));
        std::string* fields[] = {&out.client.installation_id, &out.client.app_title,
                                 &out.client.app_version_code, &out.client.app_package_name};
        for (const auto& [ckey, cvalue] : value.members()) {
          int i = base::MatchField(ckey, kClientNames);
          if (i < 0) continue;
          TRY_STATUS(base::ReadString(cvalue, *fields[i],
                                      "ClientApplication." + std::string(kClientNames[i])));
        }
        break;
      }
      case 1:
        TRY_STATUS(base::ReadStringMap(value, out.env, "ClientContext.env"));
        break;
      case 2:
        TRY_STATUS(base::ReadStringMap(value, out.custom, "ClientContext.custom"));
        break;
      default:
        break;
    }
  }
  return {};
}

Status DecodeCognitoIdentity(std::string_view json, CognitoIdentity& out) {
  TRY_ASSIGN(JsonValue doc, base::ParseJson(json));
  TRY_STATUS(RequireObject(doc, "CognitoIdentity"));
  static constexpr std::array<std::string_view, 2> kNames = {"cognitoIdentityId",
                                                             "cognitoIdentityPoolId"};
  for (const auto& [key, value] : doc.members()) {
    int i = base::MatchField(key, kNames);
    if (i < 0) continue;
    std::string& field = i == 0 ? out.cognito_identity_id : out.cognito_identity_pool_id;
    TRY_STATUS(base::ReadString(value, field, "CognitoIdentity." + std::string(kNames[i])));
  }
  return {};
}

}  // namespace lambda
