// The posts function's bootstrap behind local-gateway: real HTTP in, the function's own Runtime API
// client, router and proxy adapter, real HTTP out.
#include <gtest/gtest.h>
#include <httplib.h>

#include "gateway_process.h"

namespace local_gateway_test {
namespace {

std::string EnvText() {
  std::string db_url = SandboxDbUrl();
  return db_url.empty() ? "" : "DB_URL=" + db_url + "\n";
}

httplib::Client Client(const GatewayProcess& gw) {
  httplib::Client c("127.0.0.1", gw.port());
  c.set_read_timeout(30, 0);
  c.set_url_encode(false);
  return c;
}

TEST(BootstrapBehindGateway, AnswersPingAndTheRoutersOwnAnswersThroughTheGateway) {
  GatewayProcess gw({}, {Bootstrap()}, {"TRELLIS_MODE=release"},
                    FunctionFolder("bootstrap_ping", EnvText()));
  ASSERT_FALSE(gw.url().empty()) << gw.Err();
  auto client = Client(gw);

  auto ping = client.Get("/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, R"({"message":"pong"})");
  EXPECT_EQ(ping->get_header_value("Content-Type"), "application/json; charset=utf-8");

  // The router builds its redirect from PROXY_SERVER_ADDRESS, so it leads back to the gateway.
  auto redirect = client.Get("/ping/");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), gw.url() + "/ping");

  auto missing = client.Get("/nothing/here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found");
  EXPECT_EQ(missing->get_header_value("Content-Type"), "text/plain");

  // One process served all three: started for the first request, warm for the others.
  ASSERT_TRUE(gw.run().WaitForOutput("GET /nothing/here 404"));
  std::string out = gw.Out();
  EXPECT_NE(out.find("GET /ping 200"), std::string::npos);
  EXPECT_NE(out.find("ms cold fn-1 "), std::string::npos);
  EXPECT_NE(out.find("GET /ping/ 301"), std::string::npos);
  EXPECT_EQ(out.find("fn-2"), std::string::npos);
  // Its own log lines arrive tagged.
  EXPECT_TRUE(gw.run().WaitForErrors("[fn-1] ")) << gw.Err();
  EXPECT_NE(gw.Err().find("Trellis cold start"), std::string::npos);
  EXPECT_EQ(gw.Stop(), 0);
}

// With a stage the API lives under /<stage>/ as behind a default execute-api URL, and the router's
// trailing-slash redirect keeps the stage.
TEST(BootstrapBehindGateway, ServesUnderTheStageAndRedirectsWithinIt) {
  GatewayProcess gw({"--stage", "prod"}, {Bootstrap()}, {"TRELLIS_MODE=release"},
                    FunctionFolder("bootstrap_stage", EnvText()));
  ASSERT_FALSE(gw.url().empty()) << gw.Err();
  EXPECT_NE(gw.Out().find("  API:       " + gw.url() + "/prod/\n"), std::string::npos) << gw.Out();
  auto client = Client(gw);

  auto ping = client.Get("/prod/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, R"({"message":"pong"})");

  struct Case {
    std::string target, location;
  };
  for (const Case& c :
       {Case{"/prod/ping/", "/prod/ping"}, Case{"/prod/ping/?a=1", "/prod/ping?a=1"},
        Case{"/prod/api/v1/posts", "/prod/api/v1/posts/"}}) {
    auto redirect = client.Get(c.target);
    ASSERT_TRUE(redirect) << c.target;
    EXPECT_EQ(redirect->status, 301) << c.target;
    EXPECT_EQ(redirect->get_header_value("Location"), gw.url() + c.location) << c.target;
  }
  // A forwarded prefix sent by a proxy in front still decides the location.
  auto forwarded = client.Get("/prod/ping/", {{"X-Forwarded-Prefix", "/edge"}});
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->get_header_value("Location"), gw.url() + "/edge/ping");

  // Outside the stage there is no resource: API Gateway's own 403.
  for (std::string target : {"/ping", "/api/v1/posts/", "/production/ping", "/", "/pro"}) {
    auto outside = client.Get(target);
    ASSERT_TRUE(outside) << target;
    EXPECT_EQ(outside->status, 403) << target;
    EXPECT_EQ(outside->body, R"({"message":"Missing Authentication Token"})") << target;
  }
  auto root = client.Get("/prod");  // the stage's root, which the function answers
  ASSERT_TRUE(root);
  EXPECT_NE(root->status, 403);
  EXPECT_TRUE(gw.run().WaitForOutput("GET /prod/ping 200")) << gw.Out();
  EXPECT_TRUE(gw.run().WaitForOutput("GET /ping 403")) << gw.Out();
}

TEST(BootstrapBehindGateway, InvokeModeReturnsTheProxyResponseDocument) {
  std::string folder = FunctionFolder("bootstrap_invoke", EnvText());
  ChildRun run(BuildDir() + "/local-gateway", {"invoke", "--", Bootstrap()},
               {"TRELLIS_MODE=release"}, R"({"httpMethod":"GET","path":"/ping"})", folder);
  int status = run.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.Err();
  EXPECT_EQ(run.Out(), R"({"statusCode":200,"headers":null,"multiValueHeaders":{"Content-Type":)"
                       R"(["application/json; charset=utf-8"]},"body":"{\"message\":\"pong\"}"})"
                       "\n");
}

}  // namespace
}  // namespace local_gateway_test
