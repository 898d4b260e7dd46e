// The proxy events the gateway builds, checked against the sample REST proxy event of the API
// Gateway developer guide (testdata/aws_rest_proxy_event.json) and against API Gateway's rules.
#include "local_gateway/proxy_event.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "base/json_reader.h"
#include "local_gateway/http_server.h"

namespace local_gateway {
namespace {

using base::JsonValue;
using Type = JsonValue::Type;

const JsonValue* Get(const JsonValue& v, std::initializer_list<std::string_view> path) {
  const JsonValue* at = &v;
  for (std::string_view key : path) {
    const JsonValue* next = nullptr;
    if (at->type() == Type::kObject) {
      for (const auto& [k, member] : at->members()) {
        if (k == key) next = &member;
      }
    }
    if (next == nullptr) return nullptr;
    at = next;
  }
  return at;
}

std::string Text(const JsonValue& v, std::initializer_list<std::string_view> path) {
  const JsonValue* at = Get(v, path);
  return at != nullptr && at->type() == Type::kString ? at->text() : "<missing>";
}

bool IsNull(const JsonValue& v, std::initializer_list<std::string_view> path) {
  const JsonValue* at = Get(v, path);
  return at != nullptr && at->is_null();
}

// Members that the sample has only because its API uses an authorizer and mutual TLS.
const std::set<std::string> kOnlyWithAuthorizerOrTls = {"authorizer", "clientCert"};
// Objects whose keys are data (header names, parameters), not fixed members.
const std::set<std::string> kMaps = {"headers",
                                     "multiValueHeaders",
                                     "queryStringParameters",
                                     "multiValueQueryStringParameters",
                                     "pathParameters",
                                     "stageVariables"};

// Differences in keys and JSON types between `sample` and `ours`. Where the sample shows null
// (a field that is null in its setting), ours may hold a value.
void CompareShape(const JsonValue& sample, const JsonValue& ours, const std::string& where,
                  std::vector<std::string>& diffs) {
  if (sample.is_null()) return;
  if (ours.type() != sample.type()) {
    if (!(ours.is_null() && where.find("Parameters") != std::string::npos)) {
      diffs.push_back(where + ": " + std::string(ours.TypeName()) + " where the sample has " +
                      std::string(sample.TypeName()));
    }
    return;
  }
  if (sample.type() == Type::kArray && !sample.items().empty()) {
    for (const JsonValue& item : ours.items()) {
      CompareShape(sample.items().front(), item, where + "[]", diffs);
    }
  }
  if (sample.type() != Type::kObject) return;
  std::string name = where.substr(where.rfind('.') + 1);
  if (kMaps.contains(name)) {
    for (const auto& [key, value] : ours.members()) {
      CompareShape(sample.members().front().second, value, where + "." + key, diffs);
    }
    return;
  }
  for (const auto& [key, value] : sample.members()) {
    const JsonValue* mine = Get(ours, {key});
    if (mine == nullptr) {
      if (!kOnlyWithAuthorizerOrTls.contains(key)) diffs.push_back(where + "." + key + ": missing");
      continue;
    }
    CompareShape(value, *mine, where + "." + key, diffs);
  }
  for (const auto& [key, value] : ours.members()) {
    if (Get(sample, {key}) == nullptr) diffs.push_back(where + "." + key + ": not in the sample");
  }
}

EventContext Context() {
  EventContext ctx;
  ctx.stage = "local";
  ctx.api_id = "abcde12345";
  ctx.account_id = "123456789012";
  ctx.request_id = "c6af9ac6-7b61-11e6-9a41-93e8deadbeef";
  ctx.extended_request_id = "Jk3vQGfBIAMF8xA=";
  ctx.resource_id = "qwe123";
  ctx.trace_header = "Root=1-5e1b4151-5ac6c58f5b5daa6532e4f7ed";
  ctx.local_port = 3000;
  ctx.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1583349317135));
  return ctx;
}

ServerRequest Request(std::string method, std::string target, HttpFields headers = {},
                      std::string body = "") {
  ServerRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.version = "HTTP/1.1";
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.remote_addr = "192.0.2.7";
  return req;
}

JsonValue Event(const ServerRequest& req, const EventContext& ctx = Context()) {
  auto parsed = base::ParseJson(BuildProxyEvent(req, ctx));
  EXPECT_TRUE(parsed.has_value());
  return parsed ? *parsed : JsonValue();
}

TEST(ProxyEvent, HasTheKeysAndShapesOfTheAwsSampleEvent) {
  std::string file = std::string(std::getenv("POSTS_SOURCE_DIR")) +
                     "/tests/local_gateway/testdata/aws_rest_proxy_event.json";
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto sample = base::ParseJson(text);
  ASSERT_TRUE(sample.has_value());

  JsonValue event =
      Event(Request("GET", "/my/path?parameter1=value1&parameter1=value2&parameter2=value",
                    {{"Host", "localhost:3000"},
                     {"header1", "value1"},
                     {"header2", "value1"},
                     {"header2", "value2"},
                     {"User-Agent", "user-agent"}},
                    "Hello from Lambda!"));
  std::vector<std::string> diffs;
  CompareShape(*sample, event, "event", diffs);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);

  EXPECT_EQ(Text(event, {"resource"}), "/{proxy+}");
  EXPECT_EQ(Text(event, {"path"}), "/my/path");
  EXPECT_EQ(Text(event, {"pathParameters", "proxy"}), "my/path");
  EXPECT_EQ(Text(event, {"requestContext", "resourcePath"}), "/{proxy+}");
  EXPECT_EQ(Text(event, {"requestContext", "path"}), "/local/my/path");
  EXPECT_EQ(Text(event, {"requestContext", "stage"}), "local");
  EXPECT_EQ(Text(event, {"requestContext", "requestId"}), "c6af9ac6-7b61-11e6-9a41-93e8deadbeef");
  EXPECT_EQ(Text(event, {"requestContext", "requestTime"}), "04/Mar/2020:19:15:17 +0000");
  EXPECT_EQ(Get(event, {"requestContext", "requestTimeEpoch"})->text(), "1583349317135");
  EXPECT_EQ(Text(event, {"requestContext", "domainName"}), "localhost:3000");
  EXPECT_EQ(Text(event, {"requestContext", "domainPrefix"}), "localhost");
  EXPECT_EQ(Text(event, {"requestContext", "identity", "sourceIp"}), "192.0.2.7");
  EXPECT_EQ(Text(event, {"requestContext", "identity", "userAgent"}), "user-agent");
  EXPECT_EQ(Text(event, {"requestContext", "protocol"}), "HTTP/1.1");
  EXPECT_EQ(Text(event, {"body"}), "Hello from Lambda!");
  EXPECT_FALSE(Get(event, {"isBase64Encoded"})->boolean());
  EXPECT_TRUE(IsNull(event, {"stageVariables"}));
}

TEST(ProxyEvent, HeadersKeepEveryValueWithTheLastInTheSingleMap) {
  JsonValue event = Event(Request("POST", "/h",
                                  {{"X-Multi", "one"},
                                   {"x-multi", "two"},
                                   {"X-Forwarded-For", "203.0.113.9"},
                                   {"X-Forwarded-Proto", "https"},
                                   {"X-Amzn-Trace-Id", "Root=client"}}));
  EXPECT_EQ(Text(event, {"headers", "X-Multi"}), "two");
  const JsonValue* multi = Get(event, {"multiValueHeaders", "X-Multi"});
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(multi->items().size(), 2u);
  EXPECT_EQ(multi->items()[0].text(), "one");
  EXPECT_EQ(multi->items()[1].text(), "two");
  EXPECT_EQ(Get(event, {"headers", "x-multi"}), nullptr);
  // As API Gateway sets them: the client's address appended, port and protocol of this listener.
  EXPECT_EQ(Text(event, {"headers", "X-Forwarded-For"}), "203.0.113.9, 192.0.2.7");
  EXPECT_EQ(Text(event, {"headers", "X-Forwarded-Port"}), "3000");
  EXPECT_EQ(Text(event, {"headers", "X-Forwarded-Proto"}), "http");
  EXPECT_EQ(Text(event, {"headers", "X-Amzn-Trace-Id"}),
            "Root=1-5e1b4151-5ac6c58f5b5daa6532e4f7ed");
  EXPECT_EQ(Get(event, {"multiValueHeaders", "X-Amzn-Trace-Id"})->items().size(), 1u);
  EXPECT_TRUE(IsNull(event, {"requestContext", "identity", "userAgent"}));
}

TEST(ProxyEvent, QueryParametersAreFormDecoded) {
  JsonValue event = Event(Request("GET", "/q?a=x+y&b=%2B%26&c&=v&d=%zz&a=last&&e=1=2"));
  EXPECT_EQ(Text(event, {"queryStringParameters", "a"}), "last");
  const JsonValue* a = Get(event, {"multiValueQueryStringParameters", "a"});
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items().size(), 2u);
  EXPECT_EQ(a->items()[0].text(), "x y");
  EXPECT_EQ(Text(event, {"queryStringParameters", "b"}), "+&");
  EXPECT_EQ(Text(event, {"queryStringParameters", "c"}), "");
  EXPECT_EQ(Text(event, {"queryStringParameters", ""}), "v");
  EXPECT_EQ(Text(event, {"queryStringParameters", "d"}), "%zz");
  EXPECT_EQ(Text(event, {"queryStringParameters", "e"}), "1=2");
  EXPECT_EQ(Text(event, {"path"}), "/q");
}

TEST(ProxyEvent, RootPathAndEmptyPartsAreNull) {
  JsonValue event = Event(Request("GET", "/"));
  EXPECT_EQ(Text(event, {"resource"}), "/");
  EXPECT_EQ(Text(event, {"requestContext", "resourcePath"}), "/");
  EXPECT_EQ(Text(event, {"requestContext", "path"}), "/local/");
  for (std::string_view key : {"queryStringParameters", "multiValueQueryStringParameters",
                               "pathParameters", "stageVariables", "body"}) {
    EXPECT_TRUE(IsNull(event, {key})) << key;
  }
}

TEST(ProxyEvent, PathStaysAsSentAndTheProxyParameterIsDecoded) {
  JsonValue event = Event(Request("DELETE", "/api/v1/posts/a%20b?x=1"));
  EXPECT_EQ(Text(event, {"path"}), "/api/v1/posts/a%20b");
  EXPECT_EQ(Text(event, {"pathParameters", "proxy"}), "api/v1/posts/a b");
  EXPECT_EQ(Text(event, {"httpMethod"}), "DELETE");
  EXPECT_EQ(Text(event, {"requestContext", "httpMethod"}), "DELETE");

  // An absolute-form target carries its own authority, which is not part of the path.
  JsonValue absolute = Event(Request("GET", "http://example.com/x/y?z=1"));
  EXPECT_EQ(Text(absolute, {"path"}), "/x/y");
  EXPECT_EQ(Text(absolute, {"queryStringParameters", "z"}), "1");
}

TEST(ProxyEvent, BodiesOfBinaryMediaTypesAreBase64) {
  EventContext ctx = Context();
  ctx.binary_media_types = {"image/*", "application/octet-stream"};
  std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
  JsonValue binary = Event(Request("PUT", "/b", {{"Content-Type", "image/png"}}, bytes), ctx);
  EXPECT_EQ(Text(binary, {"body"}), "iVBORw0KGgoA/w==");
  EXPECT_TRUE(Get(binary, {"isBase64Encoded"})->boolean());

  JsonValue text =
      Event(Request("PUT", "/b", {{"Content-Type", "application/json"}}, R"({"a":"<&>"})"), ctx);
  EXPECT_EQ(Text(text, {"body"}), R"({"a":"<&>"})");
  EXPECT_FALSE(Get(text, {"isBase64Encoded"})->boolean());

  // Without a binary media type, bytes that are not UTF-8 arrive replaced, as through API Gateway.
  JsonValue mangled = Event(Request("PUT", "/b", {{"Content-Type", "image/png"}}, "a\xff"));
  EXPECT_EQ(Text(mangled, {"body"}), "a\xEF\xBF\xBD");
}

TEST(ProxyEvent, BinaryMediaTypeMatching) {
  struct Case {
    std::string_view content_type;
    std::vector<std::string> patterns;
    bool binary;
  } cases[] = {
      {"image/png", {"image/*"}, true},
      {"IMAGE/PNG; charset=x", {"image/png"}, true},
      {"image/png", {"image/jpeg", "application/*"}, false},
      {"text/plain", {"image/*"}, false},
      {"application/octet-stream", {"*/*"}, true},
      {"", {"*/*"}, true},
      {"", {"image/*"}, false},
      {"application/json", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsBinaryMediaType(c.content_type, c.patterns), c.binary) << c.content_type;
  }
}

}  // namespace
}  // namespace local_gateway
