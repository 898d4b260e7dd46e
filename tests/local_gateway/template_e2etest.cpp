// local-gateway with the deployed settings: a SAM template, a stage and a handler name.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json_reader.h"
#include "gateway_process.h"
#include "support/temp_dir.h"

namespace local_gateway_test {
namespace {

std::string SourceDir() { return std::getenv("POSTS_SOURCE_DIR"); }
std::string DeployTemplate() { return SourceDir() + "/deploy/template.yaml"; }

httplib::Client Client(const GatewayProcess& gw) {
  httplib::Client c("127.0.0.1", gw.port());
  c.set_read_timeout(30, 0);
  c.set_url_encode(false);
  return c;
}

std::string Member(const std::string& json, std::string_view key) {
  auto doc = base::ParseJson(json);
  if (!doc) return "<bad json>";
  for (const auto& [k, v] : doc->members()) {
    if (k != key) continue;
    if (v.is_null()) return "<null>";
    if (v.type() == base::JsonValue::Type::kBool) return v.boolean() ? "true" : "false";
    return v.text();
  }
  return "<missing>";
}

std::string SandboxValue(const std::string& name) {
  const char* dir = std::getenv("PG_SANDBOX_DIR");
  std::ifstream in(std::string(dir != nullptr ? dir : "") + "/env");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

TEST(Template, GivesTheFunctionTheDeployedSettingsAndOptionsWin) {
  GatewayProcess gw({"--template", DeployTemplate()}, {TestFunction()}, {"TRELLIS_MODE="});
  ASSERT_FALSE(gw.url().empty()) << gw.Err();
  // The banner's lines and the template's notes may still be on their way.
  EXPECT_TRUE(gw.run().WaitForOutput("timeout 10 s")) << gw.Out();
  EXPECT_TRUE(gw.run().WaitForErrors(
      ": Environment variable DB_URL is !If, which only AWS can resolve; left out\n"))
      << gw.Err();
  auto client = Client(gw);
  auto env = client.Get("/prod/env");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->status, 200);
  EXPECT_EQ(Member(env->body, "_HANDLER"), "bootstrap");
  EXPECT_EQ(Member(env->body, "AWS_LAMBDA_FUNCTION_MEMORY_SIZE"), "128");
  // A variable the gateway's own environment sets (even empty) is not replaced by the template's.
  EXPECT_EQ(Member(env->body, "TRELLIS_MODE"), "");
  // The template's binary media types.
  auto upload =
      client.Post("/prod/upload", std::string("\x82\xa1x\x01", 4), "application/x-msgpack");
  ASSERT_TRUE(upload);
  EXPECT_EQ(Member(upload->body, "isBase64Encoded"), "true");
  EXPECT_EQ(client.Get("/env")->status, 403);

  GatewayProcess over(
      {"--template", DeployTemplate(), "--stage", "dev", "--timeout", "3", "--memory-size", "512",
       "--handler", "main.run", "--binary-media-types", "image/png"},
      {TestFunction()});
  ASSERT_FALSE(over.url().empty()) << over.Err();
  EXPECT_TRUE(over.run().WaitForOutput("timeout 3 s")) << over.Out();
  auto c2 = Client(over);
  auto env2 = c2.Get("/dev/env");
  ASSERT_TRUE(env2);
  EXPECT_EQ(Member(env2->body, "_HANDLER"), "main.run");
  EXPECT_EQ(Member(env2->body, "AWS_LAMBDA_FUNCTION_MEMORY_SIZE"), "512");
  EXPECT_EQ(Member(env2->body, "TRELLIS_MODE"), "release");
  auto text = c2.Post("/dev/upload", "abc", "application/x-msgpack");
  ASSERT_TRUE(text);
  EXPECT_EQ(Member(text->body, "isBase64Encoded"), "false");

  // An empty stage keeps URLs without one.
  GatewayProcess bare({"--template", DeployTemplate(), "--stage", ""}, {TestFunction()});
  auto c3 = Client(bare);
  auto plain = c3.Get("/env");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
}

TEST(Template, ItsTimeoutAnswers504AndBadTemplatesAreUsageErrors) {
  testing_support::TempDir dir;
  std::string file = dir.Write("template.yaml", R"(
Resources:
  Fn:
    Type: AWS::Serverless::Function
    Properties: {Timeout: 1}
)");
  GatewayProcess gw({"--template", file}, {TestFunction()});
  auto client = Client(gw);
  auto hang = client.Get("/hang");
  ASSERT_TRUE(hang);
  EXPECT_EQ(hang->status, 504);

  for (std::string text : {"Resources: [", "Resources: {}"}) {
    std::string bad = dir.Write("bad.yaml", text);
    ChildRun run(BuildDir() + "/local-gateway", {"--template", bad, "--", "x"});
    int status = run.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << text;
    EXPECT_NE(run.Err().find("local-gateway: " + bad + ": the template"), std::string::npos)
        << run.Err();
  }
}

// The deployed configuration end to end: a MessagePack body creates a post, under the stage.
TEST(Template, MessagePackCreatesAPostWithTheDeployedSettings) {
  std::string db_url = SandboxDbUrl();
  ASSERT_FALSE(db_url.empty()) << "the PostgreSQL sandbox is not running";
  GatewayProcess gw({"--template", DeployTemplate()}, {Bootstrap()}, {"DB_URL=" + db_url},
                    FunctionFolder("template_msgpack", ""));
  ASSERT_FALSE(gw.url().empty()) << gw.Err();
  auto client = Client(gw);
  // {"Title": "packed", "Body": "bin"}
  std::string body =
      "\x82\xa5Title\xa6packed\xa4"
      "Body\xa3"
      "bin";
  auto created = client.Post("/prod/api/v1/posts/", body, "application/x-msgpack");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201) << created->body << gw.Err();
  EXPECT_NE(created->body.find(R"("Title":"packed")"), std::string::npos) << created->body;
}

// A runtime that loads its handler by name (Node.js with aws-lambda-ric, as scripts/bench installs
// it) runs behind the gateway with --handler: its bootstrap passes $_HANDLER on, as a custom
// runtime's bootstrap does.
TEST(Handler, NodeFunctionRunsBehindTheGateway) {
  std::string peer = SourceDir() + "/build/bench/node-peer";
  std::string ric = peer + "/node_modules/.bin/aws-lambda-ric";
  if (std::system("command -v node >/dev/null 2>&1") != 0 || !std::filesystem::exists(ric)) {
    GTEST_SKIP() << "node or the Node.js function's packages are missing (scripts/bench installs "
                    "them in "
                 << peer << ")";
  }
  testing_support::TempDir dir;
  std::string bootstrap =
      dir.Write("bootstrap", "#!/bin/sh\nexec node '" + ric + "' \"$_HANDLER\"\n");
  ::chmod(bootstrap.c_str(), 0755);
  GatewayProcess gw(
      {"--handler", "index.handler"}, {bootstrap},
      {"PGHOST=" + SandboxValue("PG_SANDBOX_SOCKET_DIR"),
       "PGPORT=" + SandboxValue("PG_SANDBOX_PORT"), "PGUSER=postgres", "PGDATABASE=posts"},
      peer);
  ASSERT_FALSE(gw.url().empty()) << gw.Err();
  auto client = Client(gw);
  auto ping = client.Get("/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200) << gw.Err();
  EXPECT_EQ(ping->body, R"({"message":"pong"})");
}

}  // namespace
}  // namespace local_gateway_test
