// The invocation loop: picks the Lambda start mode and serves invocations for the life of the
// process.
#pragma once

#include <string_view>

#include "base/error.h"
#include "lambda/invoke.h"

namespace lambda {

// Selects the mode (`_LAMBDA_SERVER_PORT`, else `AWS_LAMBDA_RUNTIME_API`) and runs it. When the
// mode ends, or neither variable is set, the process makes a fatal stop. Never returns.
[[noreturn]] void Start(const Handler& handler);

// Runs the Runtime API loop against `address` ("host:port") until it ends; returns the error that
// ended it. One invocation at a time on the calling thread.
base::Error ServeRuntimeApi(const Handler& handler, std::string_view address);

}  // namespace lambda
