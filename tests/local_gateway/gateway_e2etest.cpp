// local-gateway end to end: real HTTP requests through the gateway to a real runtime process (the
// test function, which speaks the Runtime API and misbehaves on request), checking what clients
// receive, what the function receives, and what the gateway logs.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "base/json_reader.h"
#include "base/text.h"
#include "gateway_process.h"
#include "raw_http.h"
#include "support/temp_dir.h"

namespace local_gateway_test {
namespace {

using base::JsonValue;

// Walks the keys in `path` one level at a time and renders the value found as text, so tests
// compare strings. A key absent at any level gives "<missing>", JSON null gives "<null>", and a
// boolean gives "true" or "false". For {"a":{"b":null}} and path {"a","b"} the result is "<null>".
std::string Member(const JsonValue& v, std::initializer_list<std::string_view> path) {
  const JsonValue* at = &v;
  for (std::string_view key : path) {
    const JsonValue* next = nullptr;
    // The loop does not stop at the first match, so if a key appears twice the last occurrence
    // wins.
    for (const auto& [k, m] : at->members()) {
      if (k == key) next = &m;
    }
    if (next == nullptr) return "<missing>";
    at = next;
  }
  if (at->is_null()) return "<null>";
  if (at->type() == JsonValue::Type::kBool) return at->boolean() ? "true" : "false";
  return at->text();
}

// A parse failure is recorded as a non-fatal test failure showing the text, and the test continues
// with a default-constructed value.
JsonValue Json(const std::string& text) {
  auto parsed = base::ParseJson(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : JsonValue();
}

// A separate client per caller, because the concurrent tests below each need their own connection
// to the gateway.
httplib::Client Client(const GatewayProcess& gw) {
  httplib::Client c("127.0.0.1", gw.port());
  c.set_read_timeout(30, 0);
  c.set_url_encode(false);  // targets go out exactly as the tests write them
  return c;
}

// A client that goes away mid-request must not take the test with it.
[[maybe_unused]] const bool kIgnoreSigpipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// kill with signal 0 only checks whether the process exists. Any error other than ESRCH, such as
// EPERM, still counts as alive, so this returns false only when no such process exists.
bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The body the gateway sends with every 502 these tests provoke.
constexpr std::string_view kInternalError = R"({"message":"Internal server error"})";

TEST(Gateway, TurnsRequestsIntoEventsAndDocumentsIntoResponses) {
  GatewayProcess gw({"--stage", "dev"}, {TestFunction()});
  ASSERT_FALSE(gw.url().empty()) << "out: " << gw.Out() << "\nerr: " << gw.Err();
  auto client = Client(gw);

  // The path carries a percent-encoded space and a repeated query key, to show how each part of
  // the event treats them.
  auto res = client.Get("/dev/things/a%20b?x=1&x=2", {{"X-Custom", "one"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  JsonValue event = Json(res->body);
  EXPECT_EQ(Member(event, {"httpMethod"}), "GET");
  // The event's path drops the stage but keeps the encoding. The proxy parameter below is decoded
  // and has no leading slash.
  EXPECT_EQ(Member(event, {"path"}), "/things/a%20b");
  EXPECT_EQ(Member(event, {"pathParameters", "proxy"}), "things/a b");
  // With x=1&x=2, the single-value map holds the last value.
  EXPECT_EQ(Member(event, {"queryStringParameters", "x"}), "2");
  EXPECT_EQ(Member(event, {"headers", "X-Custom"}), "one");
  // The forwarded port is the port the client actually used, so it changes from run to run.
  EXPECT_EQ(Member(event, {"headers", "X-Forwarded-Port"}), std::to_string(gw.port()));
  EXPECT_EQ(Member(event, {"requestContext", "stage"}), "dev");
  EXPECT_EQ(Member(event, {"requestContext", "path"}), "/dev/things/a%20b");
  // Every request maps to the catch-all proxy resource.
  EXPECT_EQ(Member(event, {"resource"}), "/{proxy+}");
  EXPECT_EQ(Member(event, {"requestContext", "identity", "sourceIp"}), "127.0.0.1");
  // The ids in the event are the ones the client sees.
  EXPECT_EQ(Member(event, {"requestContext", "requestId"}),
            res->get_header_value("x-amzn-RequestId"));
  // The trace id the function saw matches the header returned to the client.
  EXPECT_EQ(Member(event, {"headers", "X-Amzn-Trace-Id"}),
            res->get_header_value("X-Amzn-Trace-Id"));

  // A response document with every feature: status, merged headers, a base64 body.
  auto doc = client.Post("/dev/respond",
                         R"({"statusCode":201,"headers":{"X-One":"1","Set-Cookie":"ignored"},
                             "multiValueHeaders":{"Set-Cookie":["a=1","b=2"]},
                             "body":"AAEC/w==","isBase64Encoded":true})",
                         "application/json");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 201);
  // The document sets isBase64Encoded, so the gateway decodes the body before sending it. The
  // expected bytes include a NUL, which is why the string is built with an explicit length of 4.
  EXPECT_EQ(doc->body, std::string("\0\1\2\xff", 4));
  EXPECT_EQ(doc->get_header_value("X-One"), "1");
  // For Set-Cookie, multiValueHeaders replaces the single-valued "ignored" entry, while X-One from
  // headers still comes through. This is the merge the document exercises.
  EXPECT_EQ(doc->get_header_value_count("Set-Cookie"), 2u);
  EXPECT_EQ(doc->get_header_value("Set-Cookie", 0), "a=1");
  EXPECT_EQ(doc->get_header_value("Set-Cookie", 1), "b=2");
  // The document names no Content-Type, yet the response carries application/json.
  EXPECT_EQ(doc->get_header_value("Content-Type"), "application/json");

  // One access-log line per request: time, method, target, status, latency, cold or warm, tag.
  ASSERT_TRUE(gw.run().WaitForOutput("POST /dev/respond 201"));
  std::string out = gw.Out();
  // The first request starts fn-1 (cold) and the second reuses it (warm). The leading \n ties the
  // match to the start of a line.
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex(
          R"(\n\d\d:\d\d:\d\d\.\d{3} GET /dev/things/a%20b\?x=1&x=2 200 [0-9.]+ ms cold fn-1 [0-9a-f-]{36}\n)")))
      << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(POST /dev/respond 201 [0-9.]+ ms warm fn-1 [0-9a-f-]{36}\n)")));
  EXPECT_EQ(gw.Stop(), 0);
}

TEST(Gateway, GivesTheFunctionTheLambdaEnvironment) {
  // The gateway is given _LAMBDA_SERVER_PORT in its own environment, but it must not reach the
  // function; see the "<null>" check below.
  GatewayProcess gw({"--timeout", "7", "--function-name", "posts", "--memory-size", "256"},
                    {TestFunction()}, {"_LAMBDA_SERVER_PORT=9999", "AWS_REGION=eu-west-1"});
  auto client = Client(gw);
  auto before = std::chrono::system_clock::now();
  auto res = client.Get("/env");
  ASSERT_TRUE(res);
  JsonValue env = Json(res->body);
  EXPECT_TRUE(
      std::regex_match(Member(env, {"AWS_LAMBDA_RUNTIME_API"}), std::regex(R"(127\.0\.0\.1:\d+)")));
  // The Runtime API listens on its own port, distinct from the port clients use.
  EXPECT_NE(Member(env, {"AWS_LAMBDA_RUNTIME_API"}), "127.0.0.1:" + std::to_string(gw.port()));
  EXPECT_EQ(Member(env, {"AWS_LAMBDA_FUNCTION_NAME"}), "posts");
  EXPECT_EQ(Member(env, {"AWS_LAMBDA_FUNCTION_VERSION"}), "$LATEST");
  EXPECT_EQ(Member(env, {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE"}), "256");
  EXPECT_EQ(Member(env, {"AWS_LAMBDA_LOG_GROUP_NAME"}), "/aws/lambda/posts");
  EXPECT_TRUE(std::regex_match(Member(env, {"AWS_LAMBDA_LOG_STREAM_NAME"}),
                               std::regex(R"(\d{4}/\d\d/\d\d/\[\$LATEST\][0-9a-f]{32})")));
  EXPECT_EQ(Member(env, {"AWS_REGION"}), "eu-west-1");
  EXPECT_EQ(Member(env, {"_HANDLER"}), "test-function");
  EXPECT_EQ(Member(env, {"LAMBDA_TASK_ROOT"}).find(BuildDir()), 0u);
  EXPECT_EQ(Member(env, {"PROXY_SERVER_ADDRESS"}), gw.url());
  // The test function writes null for unset variables, so "<null>" shows the variable was not
  // passed on.
  EXPECT_EQ(Member(env, {"_LAMBDA_SERVER_PORT"}), "<null>");

  EXPECT_EQ(Member(env, {"Lambda-Runtime-Aws-Request-Id"}),
            res->get_header_value("x-amzn-RequestId"));
  EXPECT_EQ(Member(env, {"Lambda-Runtime-Invoked-Function-Arn"}),
            "arn:aws:lambda:eu-west-1:123456789012:function:posts");
  std::string trace = Member(env, {"Lambda-Runtime-Trace-Id"});
  // rfind(x, 0) == 0 is a prefix test: the runtime trace id is the client's trace id followed by
  // ";Parent=".
  EXPECT_EQ(trace.rfind(res->get_header_value("X-Amzn-Trace-Id") + ";Parent=", 0), 0u) << trace;
  auto deadline = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(std::stoll(Member(env, {"Lambda-Runtime-Deadline-Ms"}))));
  // With --timeout 7 the deadline falls about 7 s after the request. The lower bound of 6 s past
  // `before` leaves a second of slack for startup and clock granularity.
  EXPECT_GE(deadline, before + std::chrono::seconds(6));
  EXPECT_LE(deadline, std::chrono::system_clock::now() + std::chrono::seconds(7));
}

// Reads the process's peak resident size (VmHWM, in kB) from /proc and rounds it up to whole MB:
// 1025 kB gives (1025 + 1023) / 1024 = 2. Returns -1 if the line is absent.
long PeakMb(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return (std::stol(line.substr(6)) + 1023) / 1024;
  }
  return -1;
}

TEST(Gateway, LogsLambdasStartEndAndReportLinesAroundEachInvocation) {
  GatewayProcess gw({"--memory-size", "256", "--timeout", "1"}, {TestFunction()});
  auto client = Client(gw);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto res = client.Get("/slow?ms=30");
    ASSERT_TRUE(res);
    ids.push_back(res->get_header_value("x-amzn-RequestId"));
  }
  auto warm = client.Get("/env");
  ASSERT_TRUE(warm);
  // The peak is read while fn-1 is still alive, so it can serve as an upper bound for every
  // REPORT's Max Memory Used.
  long peak = PeakMb(warm->get_header_value("X-Pid"));
  ASSERT_TRUE(gw.run().WaitForOutput("GET /env 200"));
  std::string out = gw.Out();
  std::smatch m;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    EXPECT_NE(out.find("[fn-1] START RequestId: " + id + " Version: $LATEST\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[fn-1] END RequestId: " + id + "\n"), std::string::npos);
    // Init Duration on the cold start alone; the access line carries the same id.
    std::string init = i == 0 ? R"(\tInit Duration: ([0-9]+\.[0-9]{2}) ms)" : "";
    ASSERT_TRUE(std::regex_search(
        out, m,
        std::regex(R"(\[fn-1\] REPORT RequestId: )" + id +
                   R"(\tDuration: ([0-9]+\.[0-9]{2}) ms\tBilled Duration: ([0-9]+) ms\t)"
                   R"(Memory Size: 256 MB\tMax Memory Used: ([0-9]+) MB)" +
                   init + "\n")))
        << out;
    double duration = std::stod(m[1]);
    EXPECT_GE(duration, 30);  // the function slept that long
    double billed = std::stod(m[2]);
    double init_ms = i == 0 ? std::stod(m[4]) : 0;
    // Billed time is duration plus init rounded up to a whole millisecond. For example, 30.40 +
    // 5.25 = 35.65 bills 36, which lies within [35.65, 36.66).
    EXPECT_GE(billed, duration + init_ms);
    EXPECT_LT(billed, duration + init_ms + 1.01);
    EXPECT_GE(std::stol(m[3]), 1);
    EXPECT_LE(std::stol(m[3]), peak);
    // The access line ends with the process tag and this request id, tying it to the REPORT above.
    EXPECT_NE(out.find(" fn-1 " + id + "\n"), std::string::npos);
    EXPECT_LT(out.find("START RequestId: " + id), out.find("END RequestId: " + id));
  }

  // With --timeout 1 the gateway gives up on this request. The REPORT then carries a "Status:
  // timeout" field and an extra "Task timed out" line.
  auto hang = client.Get("/hang");
  ASSERT_TRUE(hang);
  std::string id = hang->get_header_value("x-amzn-RequestId");
  ASSERT_TRUE(gw.run().WaitForOutput("Status: timeout\n"));
  out = gw.Out();
  EXPECT_NE(out.find("[fn-1] " + id + " Task timed out after 1.00 seconds\n"), std::string::npos)
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(REPORT RequestId: )" + id +
                                                R"(\tDuration: [0-9.]+ ms.*\tStatus: timeout\n)")));
}

TEST(Gateway, CrashedProcessAnswers502AndIsReplaced) {
  GatewayProcess gw({}, {TestFunction()});
  auto client = Client(gw);
  auto first = client.Get("/env");
  ASSERT_TRUE(first);
  std::string first_pid = first->get_header_value("X-Pid");

  // The test function exits with status 3 on /crash, so no response document ever arrives.
  auto crash = client.Get("/crash");
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->status, 502);
  EXPECT_EQ(crash->body, kInternalError);
  EXPECT_EQ(crash->get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(gw.run().WaitForErrors("local-gateway: fn-1 exited with status 3"));
  EXPECT_NE(gw.Err().find("[fn-1] crashing on purpose\n"), std::string::npos);
  // By the time the exit is logged, the crashed process is gone.
  EXPECT_FALSE(ProcessAlive(std::stoi(first_pid)));

  auto again = client.Get("/env");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_NE(again->get_header_value("X-Pid"), first_pid);
  EXPECT_NE(gw.Out().find("GET /crash 502"), std::string::npos);
  EXPECT_NE(gw.Out().find("(the process exited with status 3)"), std::string::npos);
  EXPECT_NE(gw.Out().find("GET /env 200"), std::string::npos);
  // The replacement process takes the next tag and starts cold.
  ASSERT_TRUE(gw.run().WaitForOutput("ms cold fn-2"));
}

TEST(Gateway, HungProcessAnswers504AndIsReplaced) {
  // A half-second timeout keeps the hang short. The hung process is then killed with signal 9
  // rather than reused.
  GatewayProcess gw({"--timeout", "0.5"}, {TestFunction()});
  auto client = Client(gw);
  auto warm = client.Get("/env");
  ASSERT_TRUE(warm);
  pid_t hung_pid = std::stoi(warm->get_header_value("X-Pid"));

  auto hang = client.Get("/hang");
  ASSERT_TRUE(hang);
  EXPECT_EQ(hang->status, 504);
  EXPECT_EQ(hang->body, R"({"message":"Endpoint request timed out"})");
  EXPECT_TRUE(gw.run().WaitForErrors("fn-1 was killed by signal 9"));
  EXPECT_NE(gw.Err().find("fn-1 did not answer request"), std::string::npos);
  EXPECT_FALSE(ProcessAlive(hung_pid));

  auto next = client.Get("/env");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_NE(std::stoi(next->get_header_value("X-Pid")), hung_pid);
}

// In each case the function is up but its answer is unusable. Each yields a 502, and the same
// process (same X-Pid) must serve the next request.
TEST(Gateway, FunctionErrorsAndBadDocumentsAnswer502AndKeepTheProcess) {
  GatewayProcess gw({}, {TestFunction()});
  auto client = Client(gw);
  auto first = client.Get("/env");
  ASSERT_TRUE(first);
  std::string pid = first->get_header_value("X-Pid");
  struct Case {
    std::string path;
    std::string body;
    std::string logged;
  } cases[] = {
      {"/error", "", "function error TestError"},
      {"/trailer-error", "", "function error StreamError"},
      {"/skip", "", "function error no answer before the next request"},
      {"/big", "", "response over 6291556 bytes"},
      {"/respond", "not a document", "malformed Lambda proxy response"},
      {"/respond", R"({"statusCode":200,"body":42})", "body is not a string"},
      {"/respond", R"({"body":"no status"})", "statusCode is missing"},
  };
  for (const Case& c : cases) {
    // Cases with a body are POSTed as text/plain so that /respond returns the body verbatim as its
    // document.
    auto res = c.body.empty() ? client.Get(c.path) : client.Post(c.path, c.body, "text/plain");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 502) << c.path;
    // Only the first 100 characters are compared, so a failure on /big does not print megabytes;
    // the expected body is shorter than that.
    EXPECT_EQ(res->body.substr(0, 100), kInternalError) << c.path;
    // Each case waits for its own log reason before the next request, so the reasons cannot be
    // confused with one another.
    EXPECT_TRUE(gw.run().WaitForOutput(c.logged)) << c.logged << "\n" << gw.Out();
    auto after = client.Get("/env");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->get_header_value("X-Pid"), pid) << "after " << c.path;
  }
  // No fn-2 in the log means none of these failures replaced the process.
  EXPECT_EQ(gw.Out().find("fn-2"), std::string::npos);
}

TEST(Gateway, FunctionsThatCannotStartAnswer502) {
  struct Case {
    std::vector<std::string> command;
    std::string noted;
  } cases[] = {
      {{TestFunction(), "--init-error"}, "fn-1 reported an init error"},
      {{TestFunction(), "--exit", "4"}, "fn-1 exited with status 4"},
      {{BuildDir() + "/no-such-program"}, "cannot start the function"},
  };
  // A fresh gateway per case. Two requests each show that a function which fails to start still
  // gets a 502 on the next request, and the gateway still stops with status 0.
  for (const Case& c : cases) {
    GatewayProcess gw({}, c.command);
    auto client = Client(gw);
    for (int i = 0; i < 2; ++i) {
      auto res = client.Get("/");
      ASSERT_TRUE(res) << c.noted;
      EXPECT_EQ(res->status, 502) << c.noted;
      EXPECT_EQ(res->body, kInternalError);
    }
    EXPECT_TRUE(gw.run().WaitForErrors(c.noted)) << gw.Err();
    EXPECT_EQ(gw.Stop(), 0);
  }
}

TEST(Gateway, ReusesIdleProcessesAndStartsNoMoreThanN) {
  // With --concurrency 2, at most two function processes may exist, however many requests arrive
  // together.
  GatewayProcess gw({"--concurrency", "2"}, {TestFunction()});
  auto client = Client(gw);
  std::set<std::string> sequential;
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/env");
    ASSERT_TRUE(res);
    sequential.insert(res->get_header_value("X-Pid"));
  }
  // Requests sent one after another all reuse the single idle process.
  EXPECT_EQ(sequential.size(), 1u);

  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 6; ++i) {
    // The lambda captures gw by reference. This is fine here because every future is collected in
    // the loop below before gw is destroyed.
    calls.push_back(std::async(std::launch::async, [&] {
      auto c = Client(gw);
      auto res = c.Get("/slow?ms=300");
      return res && res->status == 200 ? res->get_header_value("X-Pid") : std::string("failed");
    }));
  }
  std::set<std::string> parallel;
  for (auto& call : calls) parallel.insert(call.get());
  // Six 300 ms requests, all at once, spread over exactly two processes, and one of them is the
  // process from the sequential requests. Waiting requests are queued, not refused.
  EXPECT_EQ(parallel.size(), 2u);
  EXPECT_FALSE(parallel.contains("failed"));
  EXPECT_TRUE(parallel.contains(*sequential.begin()));
  std::string out = gw.Out();
  EXPECT_NE(out.find("cold fn-2"), std::string::npos);
  EXPECT_EQ(out.find("fn-3"), std::string::npos);
}

TEST(Gateway, StreamsFunctionOutputUnderItsTagAndStopsOnCtrlC) {
  GatewayProcess gw({}, {TestFunction()});
  auto client = Client(gw);
  // /log writes "hello world" to stdout with a line end and to stderr without one. The stderr part
  // checks that a trailing partial line is flushed at shutdown.
  auto res = client.Get("/log?text=hello+world");
  ASSERT_TRUE(res);
  auto env = client.Get("/env");
  ASSERT_TRUE(env);
  pid_t pid = std::stoi(env->get_header_value("X-Pid"));
  EXPECT_TRUE(gw.run().WaitForOutput("[fn-1] out: hello world\n"));

  // Stopping the gateway must end with exit status 0 and take the function process with it.
  int status = gw.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(ProcessAlive(pid));
  // The last line had no line end; it is still delivered, whole and tagged.
  EXPECT_NE(gw.Err().find("[fn-1] err: hello world\n"), std::string::npos) << gw.Err();
  // The gateway's stdout must begin with its listening line.
  EXPECT_EQ(gw.Out().rfind("local-gateway listening on " + gw.url() + "\n", 0), 0u);
}

TEST(Gateway, BodiesOverTheLimitsAnswer413) {
  GatewayProcess gw({}, {TestFunction()});
  auto client = Client(gw);
  // Over API Gateway's 10 MiB: refused before anything reaches the function.
  // The client announces the body and waits for the verdict before sending it, as curl does.
  RawConnection huge(gw.port());
  // The body is declared one byte over 10 MiB but never sent. Because of Expect: 100-continue, the
  // gateway has to reject it from the headers alone.
  huge.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10485761\r\n"
      "Expect: 100-continue\r\n\r\n");
  std::string refused = huge.ReadResponse();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 ")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\n{\"message\":\"Request Too Long\"}")) << refused;
  EXPECT_NE(refused.find("Content-Type: application/json"), std::string::npos);
  // Under it, but the event would be over Lambda's 6 MB.
  auto big = client.Post("/echo", std::string(6500000, 'a'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, R"({"message":"Request Too Long"})");
  // The request took no time, and the dashes stand where cold/warm and the process tag would go,
  // since no function was involved.
  EXPECT_TRUE(gw.run().WaitForOutput("POST /echo 413 0.0 ms - - (Payload Too Large)"));
  EXPECT_TRUE(gw.run().WaitForOutput("over Lambda's 6291456 bytes"));
  // No fn-1 anywhere proves no process was ever started for these requests.
  EXPECT_EQ(gw.Out().find("fn-1"), std::string::npos);
}

TEST(Gateway, BinaryMediaTypesTravelAsBase64) {
  // The list holds an exact type and a wildcard. application/octet-stream matches the first, while
  // application/json matches neither.
  GatewayProcess gw({"--binary-media-types", "application/octet-stream,image/*"}, {TestFunction()});
  auto client = Client(gw);
  std::string bytes;
  // All 256 byte values, so any change made by a text conversion would show.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  auto res = client.Post("/upload", bytes, "application/octet-stream");
  ASSERT_TRUE(res);
  JsonValue event = Json(res->body);
  EXPECT_EQ(Member(event, {"isBase64Encoded"}), "true");
  auto decoded = base::Base64Decode(Member(event, {"body"}));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, bytes);

  auto text = client.Post("/upload", R"({"title":"t"})", "application/json");
  ASSERT_TRUE(text);
  JsonValue text_event = Json(text->body);
  EXPECT_EQ(Member(text_event, {"isBase64Encoded"}), "false");
  EXPECT_EQ(Member(text_event, {"body"}), R"({"title":"t"})");
  // Without a stage the URL has none and the event's paths are the URL's.
  EXPECT_EQ(Member(text_event, {"path"}), "/upload");
  EXPECT_EQ(Member(text_event, {"requestContext", "path"}), "/upload");
  // Without --stage, the event's stage is "local".
  EXPECT_EQ(Member(text_event, {"requestContext", "stage"}), "local");
}

TEST(Gateway, InvokeModeSendsOneEventAndPrintsTheDocument) {
  testing_support::TempDir dir;
  std::string event_file =
      dir.Write("event.json", R"({"path":"/respond","body":"{\"statusCode\":204}"})");
  {
    ChildRun run(BuildDir() + "/local-gateway",
                 {"invoke", "--event", event_file, "--", TestFunction()});
    int status = run.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.Err();
    EXPECT_EQ(run.Out(), "{\"statusCode\":204}\n");
    // In invoke mode the function's stdout is forwarded, tagged, to local-gateway's stderr, so the
    // document alone stays on stdout.
    EXPECT_TRUE(run.WaitForErrors("[fn-1] test function started"));
  }
  {
    ChildRun run(BuildDir() + "/local-gateway", {"invoke", "--", TestFunction()}, {},
                 R"({"path":"/error"})");
    int status = run.Wait();
    // A function error exits with 1 and still prints the error document the function posted.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(run.Out(), "{\"errorMessage\":\"boom\",\"errorType\":\"TestError\"}\n");
    EXPECT_NE(run.Err().find("the function reported an error (TestError)"), std::string::npos);
  }
  {
    ChildRun run(BuildDir() + "/local-gateway",
                 {"invoke", "--timeout", "0.3", "--", TestFunction()}, {}, R"({"path":"/hang"})");
    int status = run.Wait();
    // A timeout also exits with 1 but prints nothing on stdout.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(run.Out(), "");
    EXPECT_NE(run.Err().find("timed out"), std::string::npos);
  }
  {
    ChildRun run(BuildDir() + "/local-gateway", {"invoke", "--", TestFunction()}, {}, "{oops");
    int status = run.Wait();
    // Input that is not JSON is a usage problem, so exit status 2.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_NE(run.Err().find("the event is not one JSON document"), std::string::npos);
  }
}

TEST(Gateway, TimeoutZeroMeansNoLimit) {
  GatewayProcess gw({"--timeout", "0"}, {TestFunction()});
  EXPECT_NE(gw.Out().find("no timeout"), std::string::npos) << gw.Out();
  auto client = Client(gw);
  // 1200 ms is longer than the other timeouts in this file; with --timeout 0 it must still
  // succeed.
  auto slow = client.Get("/slow?ms=1200");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 200);
  auto res = client.Get("/env");
  ASSERT_TRUE(res);
  // The runtime is told of a deadline far away, never of one already past.
  auto deadline = std::chrono::system_clock::time_point(std::chrono::milliseconds(
      std::stoll(Member(Json(res->body), {"Lambda-Runtime-Deadline-Ms"}))));
  // The deadline given to the function lies at least an hour ahead, never in the past.
  EXPECT_GE(deadline, std::chrono::system_clock::now() + std::chrono::hours(1));
  // The slow request did not cost the process: the same pid answers next.
  EXPECT_EQ(res->get_header_value("X-Pid"), slow->get_header_value("X-Pid"));
}

// Copies the test function to `to` through a new file renamed over it, as a linker or cp does.
void InstallFunction(const std::string& to) {
  // Writing to a new file and renaming it over `to` gives the path a new inode in one step. A
  // process already running keeps the old file.
  std::filesystem::copy_file(TestFunction(), to + ".new",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(to + ".new", to);
}

TEST(Gateway, RetiresIdleProcessesWhoseExecutableChanged) {
  testing_support::TempDir dir;
  std::string fn = dir.Path("fn");
  InstallFunction(fn);
  // Concurrency 1 forces every request onto the same process, so a pid change can only come from
  // retirement.
  GatewayProcess gw({"--concurrency", "1"}, {fn});
  auto client = Client(gw);
  auto first = client.Get("/env");
  ASSERT_TRUE(first);
  auto again = client.Get("/env");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_header_value("X-Pid"), first->get_header_value("X-Pid"));

  // A process busy when the file changes finishes its request; the next one runs the new file.
  auto busy = std::async(std::launch::async, [&] {
    auto c = Client(gw);
    return c.Get("/slow?ms=2000");
  });
  // The sleep relies on timing: the slow request must already be inside fn-1 before the file is
  // replaced.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the request reaches fn-1
  InstallFunction(fn);
  auto done = busy.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  // The busy process finishes its request even though its executable changed underneath it.
  EXPECT_EQ(done->get_header_value("X-Pid"), first->get_header_value("X-Pid"));

  auto reloaded = client.Get("/env");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->status, 200);
  EXPECT_NE(reloaded->get_header_value("X-Pid"), first->get_header_value("X-Pid"));
  EXPECT_NE(gw.Err().find("local-gateway: " + fn +
                          " changed; fn-1 retired, the next request starts a new process\n"),
            std::string::npos)
      << gw.Err();
  // The retired process is gone by the time the next request has been answered.
  EXPECT_FALSE(ProcessAlive(std::stoi(first->get_header_value("X-Pid"))));
  // The access line may follow the answer: wait for this request's own line.
  EXPECT_TRUE(gw.run().WaitForOutput("cold fn-2")) << gw.Out();

  // A file written in place (same inode, a new modification time) is a new version too.
  std::filesystem::last_write_time(fn,
                                   std::filesystem::last_write_time(fn) + std::chrono::seconds(5));
  auto rewritten = client.Get("/env");
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->status, 200);
  EXPECT_NE(gw.Err().find("fn-2 retired"), std::string::npos);
  // Retiring an idle process must not show up as a kill by signal.
  EXPECT_EQ(gw.Err().find("was killed by signal"), std::string::npos) << gw.Err();
}

TEST(Gateway, UsageErrorsExitWithStatus2) {
  // Each set of arguments is invalid on its own: out-of-range port, zero concurrency, a
  // non-numeric or negative timeout, a missing template, a stage containing a slash, a media type
  // without a slash, an unknown flag, and, last, no "--" with a function command.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--port", "70000", "--", "x"},
                                             {"--concurrency", "0", "--", "x"},
                                             {"--timeout", "abc", "--", "x"},
                                             {"--timeout", "-1", "--", "x"},
                                             {"--template", "/nonexistent.yaml", "--", "x"},
                                             {"--stage", "a/b", "--", "x"},
                                             {"--binary-media-types", "png", "--", "x"},
                                             {"--bogus", "--", "x"},
                                             {"--port", "3000"}}) {
    ChildRun run(BuildDir() + "/local-gateway", args);
    int status = run.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args[0];
    // Every usage error points the user to the --help text.
    EXPECT_NE(run.Err().find("local-gateway --help"), std::string::npos);
  }
}

}  // namespace
}  // namespace local_gateway_test
