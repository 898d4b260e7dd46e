// The routing outcome of every method and path class of the service's route table, checked once
// against the router directly and once through the Lambda proxy adapter (event in, response out).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "lambda/adapter.h"
#include "lambda/proxy.h"
#include "support/status_matchers.h"
#include "web/service_routes.h"

namespace web {
namespace {

using route_testing::kDomain;
using route_testing::MakeRequest;
using route_testing::ServiceRoutes;
using testing_support::IsOk;

struct Answer {
  int status = 0;
  std::map<std::string, std::vector<std::string>, std::less<>> header;
  std::string body;
};

struct Outcome {
  std::string path;  // the decoded request path
  // Per method GET, POST, PUT, DELETE: a handler's answer ("GetPosts", "GetSinglePost id=5"),
  // "301 <path>" / "307 <path>" for a redirect, or "404".
  std::string get, post, put, del;
};

const Outcome kTable[] = {
    {"/ping", "Ping", "404", "404", "404"},
    {"/ping/", "301 /ping", "404", "404", "404"},
    {"/api/v1/posts/", "GetPosts", "CreatePost", "404", "404"},
    {"/api/v1/posts", "301 /api/v1/posts/", "307 /api/v1/posts/", "404", "404"},
    {"/api/v1/posts//", "301 /api/v1/posts/", "307 /api/v1/posts/", "307 /api/v1/posts/",
     "307 /api/v1/posts/"},
    {"/api/v1/posts/5", "GetSinglePost id=5", "404", "UpdatePost id=5", "DeletePost id=5"},
    {"/api/v1/posts/a+b", "GetSinglePost id=a+b", "404", "UpdatePost id=a+b", "DeletePost id=a+b"},
    {"/api/v1/posts/ü x", "GetSinglePost id=ü x", "404", "UpdatePost id=ü x", "DeletePost id=ü x"},
    {"/api/v1/posts/5/", "301 /api/v1/posts/5", "404", "307 /api/v1/posts/5",
     "307 /api/v1/posts/5"},
    {"/", "404", "404", "404", "404"},
    {"/api/v1/posts/a/b", "404", "404", "404", "404"},
    {"/API/v1/posts/", "404", "404", "404", "404"},
    {"/api//v1/posts/", "404", "404", "404", "404"},
    {"/api/v1/./posts/", "404", "404", "404", "404"},
    {"/api/v1/ping", "404", "404", "404", "404"},
    {"/api/v1", "404", "404", "404", "404"},
    {"/pingx", "404", "404", "404", "404"},
};

void CheckTable(const std::function<Answer(const std::string&, const std::string&)>& serve) {
  const std::string url = std::string("https://") + kDomain;
  for (const Outcome& row : kTable) {
    const std::pair<const char*, const std::string*> methods[] = {
        {"GET", &row.get}, {"POST", &row.post}, {"PUT", &row.put}, {"DELETE", &row.del}};
    for (const auto& [method, want] : methods) {
      SCOPED_TRACE(std::string(method) + " " + row.path);
      Answer got = serve(method, row.path);
      if (*want == "404") {
        EXPECT_EQ(got.status, 404);
        EXPECT_EQ(got.body, "404 page not found");
        EXPECT_EQ(got.header["Content-Type"], std::vector<std::string>{"text/plain"});
      } else if (want->starts_with("301 ") || want->starts_with("307 ")) {
        EXPECT_EQ(got.status, std::stoi(want->substr(0, 3)));
        EXPECT_EQ(got.header["Location"], std::vector<std::string>{url + want->substr(4)});
        EXPECT_EQ(got.body.empty(), want->starts_with("307 "));
      } else {
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, *want);
      }
    }
  }
  // Methods without routes answer 404, never 405.
  for (const char* method : {"PATCH", "HEAD", "OPTIONS", "CONNECT"}) {
    for (const char* path : {"/ping", "/api/v1/posts/", "/api/v1/posts/5", "/api/v1/posts"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      Answer got = serve(method, path);
      EXPECT_EQ(got.status, 404);
      EXPECT_EQ(got.body, "404 page not found");
    }
  }
}

TEST_F(ServiceRoutes, OutcomeTableServedDirectly) {
  CheckTable([&](const std::string& method, const std::string& path) {
    auto w = Serve(MakeRequest(method, path));
    EXPECT_EQ(w.status_calls, 1);
    return Answer{w.status, w.header, w.body};
  });
}

// The path as an event carries it: every byte outside unreserved characters, "/" and "+"
// percent-encoded, so that the adapter's decoding gives back `path`.
std::string EventPath(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) ||
        std::string_view("/-._~+").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class ThroughAdapter : public ServiceRoutes {
 protected:
  ThroughAdapter()
      : adapter_([this](base::HttpRequest& request, base::ResponseWriter& writer) {
          router_.Serve(request, writer);
        }) {
    unsetenv("PROXY_SERVER_ADDRESS");
  }

  // Decodes the event document, runs it through the adapter and re-encodes the response document.
  Answer ServeEvent(const std::string& event_json, std::string* document = nullptr) {
    auto event = lambda::DecodeProxyRequest(event_json);
    EXPECT_THAT(event, IsOk());
    auto response = adapter_.ProxyEvent(lambda::InvocationContext{}, *event);
    EXPECT_THAT(response, IsOk());
    if (document != nullptr) lambda::EncodeProxyResponse(*response, *document);
    return Answer{response->status_code, response->multi_value_headers, response->body};
  }

  Answer Serve(const std::string& method, const std::string& path, const std::string& query = "") {
    std::string event = R"({"httpMethod":")" + method + R"(","path":")" + EventPath(path) + "\"";
    if (!query.empty()) event += R"(,"queryStringParameters":{"limit":")" + query + "\"}";
    event += R"(,"requestContext":{"domainName":")" + std::string(kDomain) +
             R"(","identity":{"sourceIp":"203.0.113.9"}}})";
    return ServeEvent(event);
  }

  lambda::LambdaAdapter adapter_;
};

TEST_F(ThroughAdapter, OutcomeTable) {
  CheckTable(
      [&](const std::string& method, const std::string& path) { return Serve(method, path); });
}

TEST_F(ThroughAdapter, EscapesInTheEventPath) {
  EXPECT_EQ(ServeEvent(R"({"httpMethod":"GET","path":"/api/v1/posts/%35"})").body,
            "GetSinglePost id=5");
  EXPECT_EQ(ServeEvent(R"({"httpMethod":"GET","path":"/api/v1/posts/a%2Fb"})").status, 404);
  EXPECT_EQ(ServeEvent(R"({"httpMethod":"get","path":"api/v1/posts/"})").body, "GetPosts");
}

TEST_F(ThroughAdapter, ResponseDocuments) {
  std::string doc;
  ServeEvent(R"({"httpMethod":"GET","path":"/api/v1/posts","queryStringParameters":{"limit":"5"},)"
             R"("requestContext":{"domainName":"api.example"}})",
             &doc);
  EXPECT_EQ(
      doc, R"({"statusCode":301,"headers":null,"multiValueHeaders":{"Content-Type":["text/html; )"
           R"(charset=utf-8"],"Location":["https://api.example/api/v1/posts/?limit=5"]},)"
           R"("body":"<a href=\"https://api.example/api/v1/posts/?limit=5\">Moved Permanently</a>.)"
           R"(\n\n"})");
  doc.clear();
  ServeEvent(R"({"httpMethod":"POST","path":"/api/v1/posts","body":"{\"Title\":\"x\"}",)"
             R"("requestContext":{"domainName":"api.example"}})",
             &doc);
  EXPECT_EQ(doc, R"({"statusCode":307,"headers":null,"multiValueHeaders":{"Location":)"
                 R"(["https://api.example/api/v1/posts/"]},"body":""})");
  doc.clear();
  ServeEvent("{}", &doc);
  EXPECT_EQ(doc, R"({"statusCode":404,"headers":null,"multiValueHeaders":{"Content-Type":)"
                 R"(["text/plain"]},"body":"404 page not found"})");
  // The 404 ran the request log; the redirects did not.
  std::string log = out_.Take();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("| 404 |"), std::string::npos) << log;
}

}  // namespace
}  // namespace web
