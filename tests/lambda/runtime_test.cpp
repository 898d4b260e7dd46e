/*
 * Tests ServeRuntimeApi, the loop that GETs the next invocation, runs a handler on its event and
 * POSTs a response or an error, against either a FakeRuntimeApi that queues events or a
 * ScriptedServer that sends raw bytes. Each test queues its events and then ends the loop with a
 * 503 on the next GET, a thrown exception or a refused connection, and checks the error the loop
 * returns. It then inspects what the loop posted: bodies, headers, the trace id environment
 * variable and log lines.
 */
#include "lambda/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/log.h"
#include "lambda/scripted_server.h"
#include "support/fake_runtime_api.h"
#include "support/output_capture.h"

namespace lambda {
namespace {

using testing_support::FakeEvent;
using testing_support::FakeRuntimeApi;

// Answers 200 with the request path as body; throws for "/panic"; fails for "/fail".
base::Result<ProxyResponse> EchoHandler(const InvocationContext& ctx, ProxyRequest& req) {
  if (req.path == "/panic") throw std::runtime_error("handler exploded");
  // The second argument of base::Fail reaches the posted error as its errorType, as the "fail"
  // entry of the first test expects.
  if (req.path == "/fail") return base::Fail("handler failed", "CustomError");
  ProxyResponse r;
  r.status_code = 200;
  // The five fields are joined with '|', so an event that carries none of them gives the body
  // "||||", the last expected result of the first test.
  r.body = req.path + "|" + ctx.trace_id + "|" + ctx.record.invoked_function_arn + "|" +
           ctx.record.client_context.client.app_title + "|" +
           ctx.record.identity.cognito_identity_id;
  return r;
}

TEST(RuntimeApiLoop, ReportsPerInvocationFailuresAndGoesOn) {
  FakeRuntimeApi api;
  // Only this event carries every optional header, so its body shows each one parsed into the
  // context.
  api.Push({"ok",
            R"({"path":"/a<&>"})",
            {{"Lambda-Runtime-Trace-Id", "Root=1-abc"},
             {"Lambda-Runtime-Invoked-Function-Arn", "arn:aws:lambda:x"},
             {"Lambda-Runtime-Client-Context", R"({"client":{"app_title":"T"}})"},
             {"Lambda-Runtime-Cognito-Identity", R"({"cognitoIdentityId":"cid"})"}}});
  // From here on, each malformed event is expected to be answered as an error for that invocation
  // alone while the loop goes on to the next.
  api.Push({"not-json", "nope", {}});
  api.Push({"array", "[1]", {}});
  api.Push({"number", "42", {}});
  // An empty deadline header is a parse failure, not an absent deadline.
  api.Push({"no-deadline", "{}", {{"Lambda-Runtime-Deadline-Ms", ""}}});
  api.Push({"bad-deadline", "{}", {{"Lambda-Runtime-Deadline-Ms", "soon"}}});
  api.Push({"bad-cc", "{}", {{"Lambda-Runtime-Client-Context", "{"}}});
  api.Push({"bad-cognito", "{}", {{"Lambda-Runtime-Cognito-Identity", "[]"}}});
  api.Push({"fail", R"({"path":"/fail"})", {}});
  // A "null" body is expected to succeed with an empty request.
  api.Push({"null", "null", {}});
  // A non-200 status on the next GET ends the loop, and ServeRuntimeApi returns it as its error.
  api.PushStatus(503);

  base::Error ended = ServeRuntimeApi(EchoHandler, api.address());
  EXPECT_EQ(ended.message(),
            "failed to GET http://" + api.address() +
                "/2018-06-01/runtime/invocation/next: got unexpected status code: 503");
  // Ten results, one per pushed event; the closing 503 posts nothing.
  auto results = api.WaitForResults(10);
  ASSERT_EQ(results.size(), 10u);
  const std::pair<bool, std::string> want[] = {
      {false,
       R"({"statusCode":200,"headers":null,"multiValueHeaders":{},"body":"/a<&>|Root=1-abc|arn:aws:lambda:x|T|cid"})"},
      {true,
       R"j({"errorMessage":"invalid character 'o' in literal null (expecting 'u')","errorType":"SyntaxError"})j"},
      {true,
       R"({"errorMessage":"json: cannot unmarshal array into value of type ProxyRequest","errorType":"UnmarshalTypeError"})"},
      {true,
       R"({"errorMessage":"json: cannot unmarshal number into value of type ProxyRequest","errorType":"UnmarshalTypeError"})"},
      {true,
       R"({"errorMessage":"failed to parse deadline: strconv.ParseInt: parsing \"\": invalid syntax","errorType":"errorString"})"},
      {true,
       R"({"errorMessage":"failed to parse deadline: strconv.ParseInt: parsing \"soon\": invalid syntax","errorType":"errorString"})"},
      {true,
       R"({"errorMessage":"failed to unmarshal client context json: unexpected end of JSON input","errorType":"errorString"})"},
      {true,
       R"({"errorMessage":"failed to unmarshal cognito identity json: json: cannot unmarshal array into field CognitoIdentity of type object","errorType":"errorString"})"},
      {true, R"({"errorMessage":"handler failed","errorType":"CustomError"})"},
      {false, R"({"statusCode":200,"headers":null,"multiValueHeaders":{},"body":"||||"})"},
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].is_error, want[i].first) << results[i].request_id;
    EXPECT_EQ(results[i].body, want[i].second) << results[i].request_id;
    // Successes and errors alike carry the JSON content type and a Trailer header naming the two
    // error trailers.
    EXPECT_EQ(results[i].headers["Content-Type"], "application/json");
    EXPECT_EQ(results[i].headers["Trailer"],
              "Lambda-Runtime-Function-Error-Type, Lambda-Runtime-Function-Error-Body");
  }
  EXPECT_EQ(results[0].request_id, "ok");
  // The variable is set again on every invocation, so the last event, which had no trace id,
  // leaves it empty rather than holding "Root=1-abc".
  EXPECT_STREQ(getenv("_X_AMZN_TRACE_ID"), "");  // the last event carried no trace id
  auto nexts = api.next_requests();
  ASSERT_FALSE(nexts.empty());
  EXPECT_EQ(nexts[0]["User-Agent"], "posts-runtime-client/1.0");
}

TEST(RuntimeApiLoop, PanicIsReportedWithItsStackThenEndsTheLoop) {
  FakeRuntimeApi api;
  api.Push({"boom", R"({"path":"/panic"})", {}});
  // No 503 is queued because a thrown exception ends the loop by itself once its error has been
  // posted.
  base::Error ended = ServeRuntimeApi(EchoHandler, api.address());
  EXPECT_EQ(ended.message(),
            "calling the handler function resulted in a panic, the process should exit");
  auto results = api.WaitForResults(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].is_error);
  auto doc = base::ParseJson(results[0].body);
  ASSERT_TRUE(doc.has_value());
  const auto& m = doc->members();
  // The three members come in order: errorMessage, errorType (the exception's unqualified type
  // name, here runtime_error), then stackTrace.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "errorMessage");
  EXPECT_EQ(m[0].second.text(), "handler exploded");
  EXPECT_EQ(m[1].second.text(), "runtime_error");
  ASSERT_EQ(m[2].first, "stackTrace");
  const auto& frames = m[2].second.items();
  ASSERT_FALSE(frames.empty());
  EXPECT_LE(frames.size(), 32u);
  // In each frame, member 0 holds a file path and member 2 a function name; the top frame is
  // expected to be EchoHandler itself.
  EXPECT_NE(frames[0].members()[2].second.text().find("EchoHandler"), std::string::npos);
  EXPECT_NE(frames[0].members()[0].second.text().find("runtime_test.cpp"), std::string::npos);
}

TEST(RuntimeApiLoop, DeadlinesBeyondTheClocksRangeAreHeldAtItsLimits) {
  // Static so that the captureless lambda can reach it; cleared because a static outlives a single
  // run of the test.
  static std::vector<std::chrono::system_clock::time_point> deadlines;
  deadlines.clear();
  auto record = [](const InvocationContext& ctx, ProxyRequest&) -> base::Result<ProxyResponse> {
    deadlines.push_back(ctx.deadline);
    return ProxyResponse{};
  };
  FakeRuntimeApi api;
  // 1700000000123 ms maps exactly onto the clock, 99999999999999 ms lies beyond its range and is
  // expected as max(), and the int64 minimum is expected as min().
  for (const char* ms : {"1700000000123", "99999999999999", "-9223372036854775808"}) {
    api.Push({ms, "{}", {{"Lambda-Runtime-Deadline-Ms", ms}}});
  }
  api.PushStatus(503);
  (void)ServeRuntimeApi(record, api.address());
  using Clock = std::chrono::system_clock;
  EXPECT_EQ(deadlines, (std::vector<Clock::time_point>{
                           Clock::time_point(std::chrono::milliseconds(1700000000123)),
                           Clock::time_point::max(), Clock::time_point::min()}));
}

TEST(RuntimeApiLoop, RequestIdsThatCannotStandInAPathAreRefused) {
  // Each id would break or bend the request line of its answer: line feed, NUL, space, carriage
  // return, a new path segment, a query, an escape.
  const std::vector<std::string> bad_ids = {
      "a\nb", std::string("a\0b", 3), "a b", "a\rb", "../next", "x?y", "%2e"};
  // Counts next-invocation GETs only, since POSTs return before reaching the counter.
  std::size_t served = 0;
  lambda_test::ScriptedServer server([&](const std::string& request,
                                         const std::function<void(std::string_view)>& send) {
    if (request.starts_with("POST ")) {
      send("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
      return true;
    }
    std::size_t i = served++;
    // With seven bad ids, i runs 0..6 for them, 7 gives good-0, 8 gives good-1, and every GET from
    // 9 on gets a 503.
    if (i > bad_ids.size() + 1) {
      send("HTTP/1.1 503 Unavailable\r\nContent-Length: 0\r\n\r\n");
      return true;
    }
    // After the bad ids, a good one with a deadline holding a control byte, then a good event.
    std::string id = i < bad_ids.size() ? bad_ids[i] : i == bad_ids.size() ? "good-0" : "good-1";
    // The control byte makes good-0's deadline fail to parse, so its answer goes to /error while
    // good-1 succeeds.
    std::string deadline = i == bad_ids.size() ? "1\x01" : "1";
    send("HTTP/1.1 200 OK\r\nLambda-Runtime-Aws-Request-Id: " + id +
         "\r\nLambda-Runtime-Deadline-Ms: " + deadline + "\r\nContent-Length: 2\r\n\r\n{}");
    return true;
  });
  testing_support::OutputCapture log;
  base::SetLogFd(log.fd());
  base::Error ended = ServeRuntimeApi(EchoHandler, server.address());
  // The log is restored before the assertions so that their failures reach stderr.
  base::SetLogFd(STDERR_FILENO);
  EXPECT_NE(ended.message().find("got unexpected status code: 503"), std::string::npos);

  // Only the good ids were answered; every bad one was logged as a failure.
  std::vector<std::string> posts;
  for (const std::string& request : server.requests()) {
    // Only the request line is kept, because the path is what the id would bend.
    if (request.starts_with("POST ")) posts.push_back(request.substr(0, request.find("\r\n")));
  }
  // Bad ids get no POST at all, because no valid URL can be built from them.
  EXPECT_EQ(posts, (std::vector<std::string>{
                       "POST /2018-06-01/runtime/invocation/good-0/error HTTP/1.1",
                       "POST /2018-06-01/runtime/invocation/good-1/response HTTP/1.1"}));
  std::string lines = log.Contents();
  // Header text in a message is quoted as Go quotes it.
  EXPECT_NE(lines.find(R"(strconv.ParseInt: parsing \"1\\x01\": invalid syntax)"),
            std::string::npos)
      << lines;
  for (std::string_view quoted : {R"(\"a\\nb\")", R"(\"a\\x00b\")", R"(\"a b\")", R"(\"a\\rb\")",
                                  R"(\"../next\")", R"(\"x?y\")", R"(\"%2e\")"}) {
    std::string want = R"({"errorMessage":"malformed request id )" + std::string(quoted) +
                       R"(","errorType":"errorString"})";
    EXPECT_NE(lines.find(want), std::string::npos) << want << "\n" << lines;
  }
  // Eight log lines: one per malformed id plus good-0's deadline failure.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 8) << lines;
}

TEST(RuntimeApiLoop, TransportFailures) {
  // Nothing listens on the port: the first call fails.
  base::Error ended = ServeRuntimeApi(EchoHandler, "127.0.0.1:1");
  // The transport error wraps the dial failure and quotes the full next-invocation URL.
  EXPECT_EQ(ended.message(),
            "failed to get the next invoke: Get \"http://127.0.0.1:1/2018-06-01/runtime/invocation/"
            "next\": dial tcp 127.0.0.1:1: connect: Connection refused");
}

}  // namespace
}  // namespace lambda
