/*
 * Tests turning a JSON proxy event into an HTTP request and the handler's captured response back
 * into a proxy response, comparing each error message exactly. DecodeProxyRequest fills a
 * ProxyRequest, ConvertEvent builds the request from it, and ResponseCapture records what the
 * handler writes until BuildProxyResponse and EncodeProxyResponse produce the reply.
 * LambdaAdapter::ProxyEvent runs that whole path. ConvertEvent reads PROXY_SERVER_ADDRESS, so the
 * fixture clears it around each of its tests. Lines captures standard output and the process log
 * so the last test can check that event text stays escaped.
 */
#include "lambda/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <tuple>

#include "base/json_reader.h"
#include "base/log.h"
#include "lambda/adapter.h"
#include "support/output_capture.h"
#include "support/status_matchers.h"

namespace lambda {
namespace {

using testing_support::IsOk;

// Gives every test one short name for the decoder under test.
base::Result<ProxyRequest> Decode(std::string_view json) { return DecodeProxyRequest(json); }

TEST(ProxyRequest, DecodingRules) {
  // Mixes a case-variant "PATH" key, an unknown key and null fields, none of which makes decoding
  // fail.
  auto req = Decode(R"({
    "PATH": "/upper", "path": "/exact", "HttpMethod": "post", "unknown": [1, 2],
    "headers": {"a": "1"}, "multiValueHeaders": null, "body": null,
    "requestContext": {"domainName": "example.com", "identity": {"sourceIp": "10.0.0.1"},
                       "requestTimeEpoch": 1700000000000, "authorizer": {"claims": {"x": 1}}},
    "isBase64Encoded": false})");
  ASSERT_THAT(req, IsOk());
  EXPECT_EQ(req->path, "/exact");  // exact key wins over the case-insensitive one before it
  EXPECT_EQ(req->http_method, "post");
  // A null multiValueHeaders leaves the optional unset, which differs from a present but empty map
  // once the event is converted.
  EXPECT_FALSE(req->multi_value_headers.has_value());
  // A null body decodes to the empty string.
  EXPECT_EQ(req->body, "");
  EXPECT_EQ(req->request_context.domain_name, "example.com");
  EXPECT_EQ(req->request_context.identity.source_ip, "10.0.0.1");
  EXPECT_EQ(req->request_context.request_time_epoch, 1700000000000);
  ASSERT_EQ(req->request_context.authorizer.size(), 1u);

  // A bare JSON null decodes without error into a default request.
  auto null_event = Decode("null");
  ASSERT_TRUE(null_event.has_value());
  EXPECT_EQ(null_event->path, "");
}

TEST(ProxyRequest, DecodingFailures) {
  // Each pair holds an input and the exact error message expected for it.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "json: cannot unmarshal array into value of type ProxyRequest"},
      {"12", "json: cannot unmarshal number into value of type ProxyRequest"},
      {"\"x\"", "json: cannot unmarshal string into value of type ProxyRequest"},
      {"true", "json: cannot unmarshal bool into value of type ProxyRequest"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {R"({"path": 5})",
       "json: cannot unmarshal number 5 into field ProxyRequest.path of type string"},
      {R"({"headers": {"a": 1}})",
       "json: cannot unmarshal number 1 into field ProxyRequest.headers of type string"},
      {R"({"isBase64Encoded": "yes"})",
       "json: cannot unmarshal string into field ProxyRequest.isBase64Encoded of type bool"},
      {R"({"requestContext": {"authorizer": "x"}})",
       "json: cannot unmarshal string into field ProxyRequestContext.authorizer of type object"},
      // The whole value is read first: a syntax error after a wrong type is what fails.
      {R"({"path": 5, "x": [})", "invalid character '}' looking for beginning of value"},
      {R"({"requestContext": {"requestTimeEpoch": 1.5}})",
       "json: cannot unmarshal number 1.5 into field ProxyRequestContext.requestTimeEpoch of type "
       "int64"},
  };
  for (const auto& [json, want] : cases) {
    auto req = Decode(json);
    ASSERT_FALSE(req.has_value()) << json;
    EXPECT_EQ(req.error().message(), want) << json;
  }
}

// Expects the multi-value header keys in sorted order ("Content-Type" before "X-B", although
// inserted later), "headers" as null when empty, and "<a&b>" unescaped.
TEST(ProxyResponse, EncodingKeepsHtmlCharactersAndOrdersHeaders) {
  ProxyResponse r;
  r.status_code = 201;
  r.multi_value_headers["X-B"] = {"2", "3"};
  r.multi_value_headers["Content-Type"] = {"text/html"};
  r.body = "<a&b>";
  std::string out;
  EncodeProxyResponse(r, out);
  EXPECT_EQ(
      out,
      R"({"statusCode":201,"headers":null,"multiValueHeaders":{"Content-Type":["text/html"],"X-B":["2","3"]},"body":"<a&b>"})");
  // With the flag false the field is left out of the output; once true it is appended last.
  r.is_base64_encoded = true;
  out.clear();
  EncodeProxyResponse(r, out);
  EXPECT_TRUE(out.ends_with(R"("isBase64Encoded":true})"));
}

// Clearing the variable before and after each test keeps an override from leaking into the next
// one.
class ConvertEventTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("PROXY_SERVER_ADDRESS"); }
  void TearDown() override { unsetenv("PROXY_SERVER_ADDRESS"); }
};

TEST_F(ConvertEventTest, BuildsTheRequest) {
  ProxyRequest ev;
  // The path lacks a leading slash and holds "%35": url.path gains the slash and decodes it to
  // "5", while request_uri keeps the raw escape.
  ev.path = "api/v1/posts/%35";
  ev.http_method = "get";
  ev.request_context.domain_name = "abc.execute-api.eu-west-1.amazonaws.com";
  ev.request_context.identity.source_ip = "203.0.113.9";
  ev.headers = {{"content-type", "text/plain"}};
  ev.multi_value_headers =
      StringListMap{{"x-forwarded-for", {"1.1.1.1", "2.2.2.2"}}, {"bad header", {"v"}}};
  // Ignored because the multi-value query map is set; its values become "a+b" and "c%26d".
  ev.query_string_parameters = {{"ignored", "x"}};
  ev.multi_value_query_string_parameters = {{"q", {"a b", "c&d"}}};
  // Since the flag is set, the body is base64-decoded to the 5 bytes of "hello", which also gives
  // content_length 5.
  ev.body = "aGVsbG8=";
  ev.is_base64_encoded = true;
  auto req = ConvertEvent("", ev);
  ASSERT_THAT(req, IsOk());
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->url.scheme, "https");
  EXPECT_EQ(req->url.host, "abc.execute-api.eu-west-1.amazonaws.com");
  EXPECT_EQ(req->host, req->url.host);
  EXPECT_EQ(req->url.path, "/api/v1/posts/5");
  EXPECT_EQ(req->url.raw_query, "q=a+b&q=c%26d");
  EXPECT_EQ(req->request_uri, "/api/v1/posts/%35?q=a+b&q=c%26d");
  EXPECT_EQ(req->body, "hello");
  EXPECT_EQ(req->content_length, 5);
  EXPECT_EQ(req->remote_addr, "203.0.113.9");
  // The multi-value map wins over "headers"; names are canonical unless not a token.
  EXPECT_EQ(req->header.count("Content-Type"), 0u);
  EXPECT_EQ(req->header.at("X-Forwarded-For"), (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
  EXPECT_EQ(req->header.count("bad header"), 1u);
}

TEST_F(ConvertEventTest, FallbacksAndOverride) {
  // A default-constructed event stands for a decoded {} or null.
  ProxyRequest ev;  // {} or null: GET "/" with no headers
  auto req = ConvertEvent("", ev);
  ASSERT_THAT(req, IsOk());
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->url.path, "/");
  EXPECT_EQ(req->request_uri, "/");

  // Because the multi-value map is present, even though empty, the single-value headers are not
  // used and the header ends up empty.
  ev.multi_value_headers = StringListMap{};  // present but empty: "headers" ignored
  ev.headers = {{"a", "1"}};
  // With no multi-value query, the single-value parameters are used and "v w" is encoded as "v+w".
  ev.query_string_parameters = {{"k", "v w"}};
  req = ConvertEvent("", ev);
  ASSERT_THAT(req, IsOk());
  EXPECT_TRUE(req->header.empty());
  EXPECT_EQ(req->url.raw_query, "k=v+w");

  // The server address override replaces scheme and host, even with nothing.
  ev.request_context.domain_name = "api.example.com";
  // Order matters: the loop only ever sets the variable, so the unset case has to come first,
  // before any override is in place.
  const struct {
    const char* override;  // null: unset
    std::string scheme, host;
  } overrides[] = {
      {nullptr, "https", "api.example.com"},
      {"", "", ""},
      {"http://127.0.0.1:3000", "http", "127.0.0.1:3000"},
  };
  for (const auto& o : overrides) {
    SCOPED_TRACE(o.override ? o.override : "unset");
    if (o.override) setenv("PROXY_SERVER_ADDRESS", o.override, 1);
    req = ConvertEvent("", ev);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->url.scheme, o.scheme);
    EXPECT_EQ(req->url.host, o.host);
    EXPECT_EQ(req->url.path, "/");
  }
}

TEST_F(ConvertEventTest, Failures) {
  struct Case {
    ProxyRequest ev;
    std::string want;
  };
  std::vector<Case> cases;
  // "%%%" is not valid base64, so decoding fails at byte 0.
  cases.push_back({ProxyRequest{.body = "%%%", .is_base64_encoded = true},
                   "illegal base64 data at input byte 0"});
  // Event text in a message is quoted and escaped: it ends up on log lines.
  cases.push_back({ProxyRequest{.path = "/a b\x01\n2026/01/01 forged", .http_method = "GET"},
                   "parse \"https:///a b\\x01\\n2026/01/01 forged\": net/url: invalid control "
                   "character in URL"});
  cases.push_back(
      {ProxyRequest{.path = "/a%zz"}, "parse \"https:///a%zz\": invalid URL escape \"%zz\""});
  cases.push_back({ProxyRequest{.http_method = "GE T"}, "net/http: invalid method \"GE T\""});
  // A newline, an invalid UTF-8 byte, a quote and U+0085 each appear escaped inside the quoted
  // method.
  cases.push_back({ProxyRequest{.http_method = "G\nT\xff\"\xc2\x85"},
                   "net/http: invalid method \"G\\nT\\xff\\\"\\u0085\""});
  // A space in the domain name fails host parsing; the message shows the empty path already turned
  // into "/".
  ProxyRequest bad_host;
  bad_host.request_context.domain_name = "exa mple.com";
  cases.push_back(
      {bad_host, "parse \"https://exa mple.com/\": invalid character \" \" in host name"});
  for (const auto& c : cases) {
    auto req = ConvertEvent("", c.ev);
    ASSERT_FALSE(req.has_value()) << c.want;
    EXPECT_EQ(req.error().message(), c.want);
  }
}

TEST(ResponseCapture, SniffsStatusAndBase64) {
  ResponseCapture empty;
  // A capture with no status and no writes cannot be turned into a response.
  EXPECT_EQ(BuildProxyResponse(empty).error().message(), "Status code not set on response");

  ResponseCapture c;
  // After BuildProxyResponse the observer reports that it was signalled, with a true value.
  auto observer = c.RegisterCloseObserver();
  // These 9 bytes begin with the PNG signature, so the sniffed type is image/png and the body is
  // sent as base64, 12 characters.
  c.Write(std::string("\x89PNG\r\n\x1a\n\xff", 9));
  c.WriteHeader(201);
  c.WriteHeader(202);  // a later status overwrites an earlier one
  auto r = BuildProxyResponse(c);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(observer->signalled && observer->value);
  EXPECT_EQ(r->status_code, 202);
  EXPECT_EQ(r->multi_value_headers.at("Content-Type"), std::vector<std::string>{"image/png"});
  EXPECT_TRUE(r->is_base64_encoded);
  EXPECT_EQ(r->body, "iVBORw0KGgr/");

  ResponseCapture text;
  // An empty Content-Type value does not stop sniffing; the sniffed type is appended after it.
  text.Header()["Content-Type"] = {""};  // an empty value does not count
  text.Write("héllo");
  r = BuildProxyResponse(text);
  ASSERT_THAT(r, IsOk());
  // With no WriteHeader call, the status defaults to 200.
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->multi_value_headers.at("Content-Type"),
            (std::vector<std::string>{"", "text/plain; charset=utf-8"}));
  EXPECT_FALSE(r->is_base64_encoded);
  EXPECT_EQ(r->body, "héllo");
}

TEST(LambdaAdapter, FailuresBecomeErrors) {
  // The handler sets no status, so a served event fails as well.
  int calls = 0;
  // The handler only counts its calls and writes nothing, so every event it serves ends without a
  // status.
  LambdaAdapter adapter([&](base::HttpRequest&, base::ResponseWriter&) { ++calls; });
  const struct {
    ProxyRequest event;
    int calls;
    std::string error;
  } cases[] = {
      {ProxyRequest{}, 1, "Error while generating proxy response: Status code not set on response"},
      {ProxyRequest{.body = "!", .is_base64_encoded = true}, 0,
       "Could not convert proxy event to request: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    calls = 0;
    // When conversion fails the handler never runs (calls stays 0), and each error carries a
    // prefix naming the stage that failed.
    auto r = adapter.ProxyEvent(InvocationContext{}, c.event);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(calls, c.calls) << c.error;
  }
}

// Standard output and the process log while `run` runs, each as written.
std::pair<std::string, std::string> Lines(const std::function<void()>& run) {
  // Flushing first keeps output buffered earlier out of the capture.
  testing_support::OutputCapture out, log;
  std::fflush(stdout);
  // The saved descriptor is used afterwards to restore the real standard output.
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(out.fd(), STDOUT_FILENO);
  // The process log goes to its own capture, separate from standard output.
  base::SetLogFd(log.fd());
  run();
  base::SetLogFd(STDERR_FILENO);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return {out.Contents(), log.Contents()};
}

TEST(LambdaAdapter, EventTextCannotForgeLogLines) {
  LambdaAdapter adapter([](base::HttpRequest&, base::ResponseWriter&) {});
  // The path carries a newline, a fake timestamp, a carriage return and a terminal escape; the
  // method ends in the UTF-8 bytes of U+2028 after a lone 0x85 byte.
  ProxyRequest event{.path = "/a\n2026/01/01 00:00:00 forged\r\x1b[2J",
                     .http_method = "GET\x85\xe2\x80\xa8"};
  auto [out, log] = Lines([&] { (void)adapter.ProxyEvent(InvocationContext{}, event); });
  // The method as it must appear, with each of those bytes escaped.
  const std::string method = R"(GET\x85\u2028)";
  EXPECT_EQ(
      out,
      "Could not convert request " + method +
          R"(:/a\n2026/01/01 00:00:00 forged\r\x1b[2J to an HTTP request)"
          "\n"
          R"(Could not convert proxy event to request: net/http: invalid method "GET\x85\u2028")"
          "\n");
  // Two logger lines: "YYYY/MM/DD HH:MM:SS " and the same error text each.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find(R"(net/http: invalid method "GET\x85\u2028")"), std::string::npos) << log;

  // With a valid method the failure moves on to parsing the URL built from the path.
  event.http_method = "GET";
  std::tie(out, log) = Lines([&] { (void)adapter.ProxyEvent(InvocationContext{}, event); });
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_NE(out.find(R"(parse "https:///a\n2026/01/01 00:00:00 forged\r\x1b[2J")"),
            std::string::npos)
      << out;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  // Every captured byte is either a newline or at least 0x20, so no raw control character gets
  // through to either stream.
  for (char c : out + log) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << out;
}

}  // namespace
}  // namespace lambda
