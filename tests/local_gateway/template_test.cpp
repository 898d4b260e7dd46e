// Reading the function's settings from a SAM template.
#include "local_gateway/template.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/status_matchers.h"

namespace local_gateway {
namespace {

using testing_support::IsOk;
using Env = std::vector<std::pair<std::string, std::string>>;

TEST(Template, TakesTheDeployedSettingsAndReportsWhatOnlyAwsCanResolve) {
  auto t = LoadTemplate(std::string(std::getenv("POSTS_SOURCE_DIR")) + "/deploy/template.yaml");
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->timeout_seconds, 10);
  EXPECT_EQ(t->memory_size, 128);
  EXPECT_EQ(t->handler, "bootstrap");
  EXPECT_EQ(t->stage, "prod");
  EXPECT_EQ(t->binary_media_types,
            (std::vector<std::string>{"application/x-msgpack", "application/msgpack",
                                      "application/x-protobuf", "multipart/form-data"}));
  EXPECT_EQ(t->environment, (Env{{"TRELLIS_MODE", "release"}, {"DB_MIGRATE", "quick"}}));
  ASSERT_EQ(t->notes.size(), 1u);
  EXPECT_EQ(t->notes[0],
            "Environment variable DB_URL is !If, which only AWS can resolve; left out");
}

TEST(Template, ResolvesParametersSubAndGlobalsAndLeavesTheRestOut) {
  auto t = ParseTemplate(R"(
Parameters:
  Mode: {Type: String, Default: debug}
  Secret: {Type: String}
  Size: {Type: Number, Default: 512}
Globals:
  Function:
    Timeout: 7
    Handler: index.handler
    Environment:
      Variables: {SHARED: one, MODE: global}
  Api:
    BinaryMediaTypes: ["image~1png"]
Resources:
  Table: {Type: AWS::DynamoDB::Table}
  Fn:
    Type: AWS::Serverless::Function
    Properties:
      MemorySize: !Ref Size
      Environment:
        Variables:
          MODE: !Ref Mode
          URL: !Sub "https://${Mode}.example/${!Literal}"
          LONG: {Ref: Mode}
          TABLE: !Ref Table
          KEY: !Ref Secret
          ARN: !GetAtt Table.Arn
          JOINED: !Join ["", [a, b]]
          COUNT: 3
  Api:
    Type: AWS::Serverless::Api
    Properties:
      StageName: !Sub "${Mode}"
)");
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->timeout_seconds, 7);
  EXPECT_EQ(t->memory_size, 512);
  EXPECT_EQ(t->handler, "index.handler");
  EXPECT_EQ(t->stage, "debug");
  EXPECT_EQ(t->binary_media_types, (std::vector<std::string>{"image/png"}));
  EXPECT_EQ(t->environment, (Env{{"SHARED", "one"},
                                 {"MODE", "debug"},
                                 {"URL", "https://debug.example/${Literal}"},
                                 {"LONG", "debug"},
                                 {"COUNT", "3"}}));
  EXPECT_EQ(t->notes,
            (std::vector<std::string>{
                "Environment variable TABLE is !Ref Table, which is no parameter; left out",
                "Environment variable KEY is !Ref Secret, a parameter without a Default; "
                "left out",
                "Environment variable ARN is !GetAtt, which only AWS can resolve; left out",
                "Environment variable JOINED is !Join, which only AWS can resolve; left "
                "out"}));
}

TEST(Template, RefusesWhatIsNoUsableTemplate) {
  std::string deep = "Resources:\n  x: ";
  for (int i = 0; i < 200; ++i) deep += "[";
  struct Case {
    std::string text, error;
  };
  for (const Case& c : {
           Case{"Resources: [", "the template is not YAML"},
           Case{"Resources:\n  Fn: {Type: AWS::Lambda::Function}\n",
                "the template has no AWS::Serverless::Function"},
           Case{"- a\n- b\n", "the template is no mapping"},
           Case{"Resources:\n  Fn:\n    Type: AWS::Serverless::Function\n    Properties: "
                "{Timeout: 901}\n",
                "Fn.Timeout must be a whole number from 1 to 900, not \"901\""},
           Case{deep, "nested too deeply"},
       }) {
    auto t = ParseTemplate(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_NE(t.error().message().find(c.error), std::string::npos) << t.error().message();
  }
  // Aliases are never expanded, so a few bytes cannot grow into a huge document.
  auto aliased = ParseTemplate(R"(
Resources:
  Fn:
    Type: AWS::Serverless::Function
    Properties:
      Handler: &h bootstrap
      Environment: {Variables: {A: *h}}
)");
  ASSERT_TRUE(aliased.has_value());
  EXPECT_TRUE(aliased->environment.empty());
  EXPECT_EQ(aliased->notes.size(), 1u);
}

}  // namespace
}  // namespace local_gateway
