// Process entry of the posts function: the cold start, then the invocation loop.
#include <string_view>

#include "base/http.h"
#include "base/log.h"
#include "initializers/dotEnv.h"
#include "lambda/adapter.h"
#include "lambda/runtime.h"
#include "web/mode.h"

namespace {

// Created once at cold start, read-only afterwards, never released.
const lambda::LambdaAdapter* lambdaAdapter = nullptr;

// Stand-in until the router serves the routes: GET /ping, everything else 404.
void ServeStandIn(base::HttpRequest& request, base::ResponseWriter& writer) {
  if (request.method == "GET" && request.url.path == "/ping") {
    base::SetHeader(writer.Header(), "Content-Type", "application/json; charset=utf-8");
    writer.WriteHeader(200);
    writer.Write(R"({"message":"pong"})");
    return;
  }
  base::SetHeader(writer.Header(), "Content-Type", "text/plain");
  writer.WriteHeader(404);
  writer.Write("404 page not found");
}

// The invocation entry: hands the event to the adapter unchanged.
base::Result<lambda::ProxyResponse> Handler(const lambda::InvocationContext& context,
                                            lambda::ProxyRequest& request) {
  return lambdaAdapter->ProxyEvent(context, request);
}

}  // namespace

int main() {
  web::InitModeFromEnvironment();
  base::LogLine("Trellis cold start");
  initializers::LoadEnvVariables();
  static const lambda::LambdaAdapter adapter(ServeStandIn);
  lambdaAdapter = &adapter;
  lambda::Start(Handler);
}
