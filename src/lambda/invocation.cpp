#include "lambda/invocation.h"

#include <array>
#include <span>

#include "base/json_pull.h"
#include "base/json_reader.h"

namespace lambda {
namespace {

using base::JsonMismatch;
using base::JsonPull;
using base::JsonToken;
using base::Status;

// Decodes the first value of `json`, an object or null, with `members` reading the object.
template <typename Members>
Status DecodeObject(std::string_view json, std::string_view where, Members members) {
  JsonPull r(json);
  JsonMismatch mismatch;
  POSTS_TRY_ASSIGN(JsonToken top, r.Next());
  POSTS_TRY_ASSIGN(bool object, base::PullObject(r, top, where, mismatch));
  if (object) POSTS_TRY(members(r, mismatch));
  if (mismatch) return std::unexpected(std::move(*mismatch));
  return {};
}

}  // namespace

Status DecodeClientContext(std::string_view json, ClientContext& out) {
  static constexpr std::array<std::string_view, 3> kNames = {"client", "env", "custom"};
  static constexpr std::array<std::string_view, 4> kClientNames = {
      "installation_id", "app_title", "app_version_code", "app_package_name"};
  POSTS_TRY(DecodeObject(json, "ClientContext", [&](JsonPull& r, JsonMismatch& mismatch) {
    return base::PullMembers(r, kNames, [&](std::size_t i, JsonToken value) -> Status {
      switch (i) {
        case 0: {
          POSTS_TRY_ASSIGN(bool object,
                           base::PullObject(r, value, "ClientContext.client", mismatch));
          if (!object) return {};
          std::string* fields[] = {&out.client.installation_id, &out.client.app_title,
                                   &out.client.app_version_code, &out.client.app_package_name};
          return base::PullMembers(r, kClientNames, [&](std::size_t f, JsonToken field) {
            return base::PullString(r, field, *fields[f],
                                    "ClientApplication." + std::string(kClientNames[f]), mismatch);
          });
        }
        case 1:
          return base::PullStringMap(r, value, out.env, "ClientContext.env", mismatch);
        default:
          return base::PullStringMap(r, value, out.custom, "ClientContext.custom", mismatch);
      }
    });
  }));
  // Repeated keys merge once the whole value has been read.
  base::KeepLastValues(out.env);
  base::KeepLastValues(out.custom);
  return {};
}

Status DecodeCognitoIdentity(std::string_view json, CognitoIdentity& out) {
  static constexpr std::array<std::string_view, 2> kNames = {"cognitoIdentityId",
                                                             "cognitoIdentityPoolId"};
  return DecodeObject(json, "CognitoIdentity", [&](JsonPull& r, JsonMismatch& mismatch) {
    return base::PullMembers(r, kNames, [&](std::size_t i, JsonToken value) {
      std::string& field = i == 0 ? out.cognito_identity_id : out.cognito_identity_pool_id;
      return base::PullString(r, value, field, "CognitoIdentity." + std::string(kNames[i]),
                              mismatch);
    });
  });
}

}  // namespace lambda
