// What one invocation carries besides its event: deadline, invocation record and trace id.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lambda {

struct ClientApplication {
  std::string installation_id, app_title, app_version_code, app_package_name;
};

struct ClientContext {
  ClientApplication client;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::pair<std::string, std::string>> custom;
};

struct CognitoIdentity {
  std::string cognito_identity_id;
  std::string cognito_identity_pool_id;
};

struct InvocationRecord {
  std::string aws_request_id;
  std::string invoked_function_arn;
  CognitoIdentity identity;
  ClientContext client_context;
};

// Handed to the handler for each event. Never cancelled except by its deadline.
struct InvocationContext {
  std::chrono::system_clock::time_point deadline;
  InvocationRecord record;
  std::string trace_id;  // the value under "x-amzn-trace-id"
};

// Decoders for the JSON of the client-context and Cognito-identity headers.
base::Status DecodeClientContext(std::string_view json, ClientContext& out);
base::Status DecodeCognitoIdentity(std::string_view json, CognitoIdentity& out);

}  // namespace lambda
