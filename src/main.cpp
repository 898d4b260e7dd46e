// Process entry of the posts function: the cold start, then the invocation loop.
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/http.h"
#include "base/log.h"
#include "initializers/database.h"
#include "initializers/dotEnv.h"
#include "lambda/adapter.h"
#include "lambda/runtime.h"
#include "orm/posts/migrator.h"
#include "routes/index.h"
#include "web/mode.h"
#include "web/render.h"
#include "web/router.h"

namespace {

// Created once at cold start, read-only afterwards, never released.
const lambda::LambdaAdapter* lambdaAdapter = nullptr;

// The liveness route: 200 {"message":"pong"}; reads nothing, touches no store.
void Ping(web::RequestContext& c) { web::RenderJson(c, 200, "message", "pong"); }

// The invocation entry: hands the event to the adapter unchanged (moved: it is not read again).
base::Result<lambda::ProxyResponse> Handler(const lambda::InvocationContext& context,
                                            lambda::ProxyRequest& request) {
  return lambdaAdapter->ProxyEvent(context, std::move(request));
}

}  // namespace

int main() {
  web::InitModeFromEnvironment();
  base::LogLine("Trellis cold start");
  initializers::LoadEnvVariables();
  // An unknown schema mode stops the start before the database is opened.
  auto migrate = orm::ParseMigrateMode(std::getenv(orm::kMigrateVariable.data()));
  if (!migrate) base::Fatal(migrate.error().message());
  initializers::LoadDatabase();
  // The process-wide handle is read here once; everything below receives it.
  orm::DB& db = *initializers::DB;
  // A failed migration does not stop the start: the statement log shows it, and the store
  // operations report what the database then says.
  (void)orm::MigratePostTable(db, *migrate);

  // The router is owned by the adapter's handler: nothing else keeps it.
  auto router = std::make_shared<web::Router>();
  web::RouteGroup api = router->Group("/api/v1");
  if (auto added = router->GET("/ping", "Ping", Ping); !added) base::Fatal(added.error().message());
  if (auto added = routes::AddRoutes(api, db); !added) base::Fatal(added.error().message());
  static const lambda::LambdaAdapter adapter(
      [router](base::HttpRequest& request, base::ResponseWriter& writer) {
        router->Serve(request, writer);
      });
  lambdaAdapter = &adapter;
  lambda::Start(Handler);
}
