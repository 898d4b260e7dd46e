// How the gateway turns a function's proxy response document into an HTTP response, and which
// documents it refuses as API Gateway does (those end as 502).
#include "local_gateway/proxy_response.h"

#include <gtest/gtest.h>

#include "support/status_matchers.h"

namespace local_gateway {
namespace {

using testing_support::IsOk;

std::vector<std::string> Values(const ServerResponse& res, std::string_view name) {
  std::vector<std::string> out;
  for (const HttpField& f : res.headers) {
    if (f.name == name) out.push_back(f.value);
  }
  return out;
}

TEST(ProxyResponse, MalformedDocumentsAreRefused) {
  struct Case {
    std::string_view document;
    std::string_view reason;
  } cases[] = {
      {"not json", "malformed"},
      {"[]", "not a JSON object"},
      {R"({"statusCode":200} trailing)", "data after"},
      {R"({})", "statusCode is missing"},
      {R"({"statusCode":99})", "statusCode must be"},
      {R"({"statusCode":600})", "statusCode must be"},
      {R"({"statusCode":200.5})", "statusCode must be"},
      {R"({"statusCode":"OK"})", "statusCode must be"},
      {R"({"statusCode":true})", "statusCode must be"},
      {R"({"statusCode":null})", "statusCode must be"},
      {R"({"statusCode":200,"cookies":["a=1"]})", "unexpected member \"cookies\""},
      {R"({"statusCode":200,"headers":[]})", "headers is not an object"},
      {R"({"statusCode":200,"headers":{"A":{"b":1}}})", "invalid value for header \"A\""},
      {R"({"statusCode":200,"headers":{"A":"x\r\nSet-Cookie: evil=1"}})", "invalid value"},
      {R"({"statusCode":200,"headers":{"Bad Name":"x"}})", "invalid header name"},
      {R"({"statusCode":200,"multiValueHeaders":{"A":"x"}})", "is not a list"},
      {R"({"statusCode":200,"multiValueHeaders":{"A":[["x"]]}})", "invalid value for header"},
      {R"({"statusCode":200,"body":{"a":1}})", "body is not a string"},
      {R"({"statusCode":200,"body":"x","isBase64Encoded":"true"})", "not a boolean"},
      {R"({"statusCode":200,"body":"@@@","isBase64Encoded":true})", "not valid base64"},
  };
  for (const Case& c : cases) {
    auto res = ConvertProxyResponse(c.document);
    ASSERT_FALSE(res.has_value()) << c.document;
    EXPECT_NE(res.error().message().find(c.reason), std::string::npos)
        << c.document << " -> " << res.error().message();
    EXPECT_EQ(res.error().message().rfind("malformed Lambda proxy response: ", 0), 0u);
  }
}

TEST(ProxyResponse, MinimalDocumentGetsJsonContentType) {
  auto res = ConvertProxyResponse(R"( {"statusCode":204,"headers":null,"multiValueHeaders":null,
                                       "body":null,"isBase64Encoded":null} )");
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(Values(*res, "Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(res->body, "");

  auto text = ConvertProxyResponse(R"({"statusCode":"404","headers":{"content-type":"text/plain"},
                                       "body":"gone <&>"})");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->status, 404);
  EXPECT_EQ(Values(*text, "content-type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(Values(*text, "Content-Type"), std::vector<std::string>{});
  EXPECT_EQ(text->body, "gone <&>");
}

TEST(ProxyResponse, MultiValueHeadersWinOverHeadersOfTheSameName) {
  auto res = ConvertProxyResponse(R"({"statusCode":200,
      "headers":{"Set-Cookie":"single=1","X-Only-Single":"s","X-Number":5,"X-Flag":true},
      "multiValueHeaders":{"set-cookie":["a=1","b=2"],"X-Empty":null}})");
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(Values(*res, "set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(Values(*res, "Set-Cookie"), std::vector<std::string>{});
  EXPECT_EQ(Values(*res, "X-Only-Single"), std::vector<std::string>{"s"});
  EXPECT_EQ(Values(*res, "X-Number"), std::vector<std::string>{"5"});
  EXPECT_EQ(Values(*res, "X-Flag"), std::vector<std::string>{"true"});
}

TEST(ProxyResponse, Base64BodiesAreDecoded) {
  auto res = ConvertProxyResponse(
      R"({"statusCode":200,"body":"iVBORw0KGgoA/w==","isBase64Encoded":true})");
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->body, std::string("\x89PNG\r\n\x1a\n\0\xff", 10));

  auto plain = ConvertProxyResponse(
      R"({"statusCode":200,"body":"iVBORw0KGgoA/w==","isBase64Encoded":false})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->body, "iVBORw0KGgoA/w==");
}

TEST(ProxyResponse, FramingHeadersAreRemapped) {
  auto res = ConvertProxyResponse(R"({"statusCode":200,"body":"abc",
      "headers":{"Content-Length":"999","Connection":"close","Transfer-Encoding":"chunked",
                 "Date":"yesterday","Location":"/x"}})");
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(Values(*res, "X-Amzn-Remapped-Content-Length"), std::vector<std::string>{"999"});
  EXPECT_EQ(Values(*res, "X-Amzn-Remapped-Connection"), std::vector<std::string>{"close"});
  EXPECT_EQ(Values(*res, "X-Amzn-Remapped-Transfer-Encoding"), std::vector<std::string>{"chunked"});
  EXPECT_EQ(Values(*res, "X-Amzn-Remapped-Date"), std::vector<std::string>{"yesterday"});
  EXPECT_EQ(Values(*res, "Location"), std::vector<std::string>{"/x"});
  EXPECT_EQ(Values(*res, "Content-Length"), std::vector<std::string>{});
}

}  // namespace
}  // namespace local_gateway
