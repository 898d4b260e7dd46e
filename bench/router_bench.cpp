// Route lookup, a routed request, and a whole GET /ping invocation (event JSON in, response
// document out). "allocs" is heap allocations per iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <string>

#include "lambda/adapter.h"
#include "lambda/invoke.h"
#include "support/allocation_counter.h"
#include "web/render.h"
#include "web/router.h"

namespace {

using testing_support::AllocationCounter;

void Noop(web::RequestContext&) {}

web::RouteTree ServiceTree() {
  web::RouteTree tree;
  for (const char* path : {"/ping", "/api/v1/posts/", "/api/v1/posts/:id"}) {
    if (!tree.Add(path, {Noop})) std::abort();
  }
  return tree;
}

void BM_RouteLookup(benchmark::State& state, std::string path) {
  web::RouteTree tree = ServiceTree();
  web::Params params(tree.max_params());
  AllocationCounter counter;
  for (auto _ : state) {
    params.Clear();
    benchmark::DoNotOptimize(tree.Find(path, params));
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(counter.Stop()), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(BM_RouteLookup, ping, std::string("/ping"));
BENCHMARK_CAPTURE(BM_RouteLookup, post_by_id, std::string("/api/v1/posts/1234567"));
BENCHMARK_CAPTURE(BM_RouteLookup, miss, std::string("/api/v1/postsx/12"));

void Ping(web::RequestContext& c) { web::RenderJson(c, 200, "message", "pong"); }

std::shared_ptr<web::Router> PingRouter() {
  static const int dev_null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto router = std::make_shared<web::Router>(
      web::RouterOptions{.mode = web::Mode::kRelease, .out_fd = dev_null, .err_fd = dev_null});
  if (!router->GET("/ping", "Ping", Ping)) std::abort();
  return router;
}

class NullWriter : public base::ResponseWriter {
 public:
  base::HeaderMap& Header() override { return header; }
  std::size_t Write(std::string_view bytes) override { return bytes.size(); }
  void WriteHeader(int) override {}
  base::HeaderMap header;
};

// The router alone: request log line (to /dev/null), recovery, the handler and its JSON body.
void BM_ServePing(benchmark::State& state) {
  auto router = PingRouter();
  base::HttpRequest request;
  request.method = "GET";
  request.url.scheme = "https";
  request.url.host = "api.example";
  request.url.path = "/ping";
  AllocationCounter counter;
  for (auto _ : state) {
    NullWriter writer;
    router->Serve(request, writer);
    benchmark::DoNotOptimize(writer.header);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(counter.Stop()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ServePing);

// A whole warm invocation as the Runtime API loop runs it: decode the event, convert, route,
// render, build and encode the response document.
void BM_PingInvocation(benchmark::State& state) {
  auto router = PingRouter();
  const lambda::LambdaAdapter adapter(
      [router](base::HttpRequest& request, base::ResponseWriter& writer) {
        router->Serve(request, writer);
      });
  lambda::Handler handler = [&](const lambda::InvocationContext& context,
                                lambda::ProxyRequest& event) {
    return adapter.ProxyEvent(context, event);
  };
  const std::string event =
      R"({"resource":"/ping","path":"/ping","httpMethod":"GET","headers":{"Accept":"*/*",)"
      R"("Host":"abc123.execute-api.eu-west-1.amazonaws.com","User-Agent":"curl/8.0"},)"
      R"("multiValueHeaders":{"Accept":["*/*"],"Host":["abc123.execute-api.eu-west-1.amazonaws.com"],)"
      R"("User-Agent":["curl/8.0"]},"queryStringParameters":null,)"
      R"("multiValueQueryStringParameters":null,"pathParameters":null,"stageVariables":null,)"
      R"("requestContext":{"resourcePath":"/ping","httpMethod":"GET","path":"/prod/ping",)"
      R"("stage":"prod","domainName":"abc123.execute-api.eu-west-1.amazonaws.com",)"
      R"("requestId":"c6af9ac6-7b61-11e6-9a41-93e8deadbeef","identity":{"sourceIp":"203.0.113.9",)"
      R"("userAgent":"curl/8.0"},"requestTimeEpoch":1700000000000,"apiId":"abc123"},)"
      R"("body":null,"isBase64Encoded":false})";
  lambda::InvocationContext context;
  lambda::InvokeOutcome outcome;
  AllocationCounter counter;
  for (auto _ : state) {
    lambda::InvokeHandler(handler, context, event, outcome);
    benchmark::DoNotOptimize(outcome.document.data());
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(counter.Stop()), benchmark::Counter::kAvgIterations);
  if (!outcome.ok || outcome.document.find(R"(\"message\":\"pong\")") == std::string::npos) {
    state.SkipWithError(("unexpected response: " + outcome.document).c_str());
  }
}
BENCHMARK(BM_PingInvocation);

}  // namespace

BENCHMARK_MAIN();
