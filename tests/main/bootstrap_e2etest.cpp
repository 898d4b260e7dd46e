// Runs the real bootstrap executable against a fake Runtime API.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/bootstrap_run.h"
#include "support/fake_runtime_api.h"
#include "support/temp_dir.h"

namespace {

using testing_support::FakeRuntimeApi;
using testing_support::RunProcess;

// A working directory whose .env points at a fresh sandbox database.
std::string WorkDir() {
  std::string db = testing_support::FreshSandboxDatabase("bootstrap_e2e");
  return testing_support::WorkDirWithEnv("DB_URL=" + testing_support::SandboxDbUrl("postgres", db) +
                                         "\n");
}

// Matches one whole log line: date and time as YYYY/MM/DD HH:MM:SS, a space, any text and the
// newline.
const std::regex kFatalLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*\n)");

// Two events: /ping answers 200 with the JSON pong, and /api/v1/ping matches no route and answers
// 404 in plain text. The queued 500 then makes the poll for the next invocation fail, and stderr
// ends with that failure, naming the full next-invocation URL.
TEST(Bootstrap, AnswersPingThenStopsWhenTheLoopEnds) {
  FakeRuntimeApi api;
  api.Push({"req-1", R"({"httpMethod":"GET","path":"/ping"})", {}});
  api.Push({"req-2", R"({"httpMethod":"GET","path":"/api/v1/ping"})", {}});
  api.PushStatus(500);
  auto run = RunProcess(testing_support::BootstrapPath(), {},
                        {{"AWS_LAMBDA_RUNTIME_API", api.address()},
                         {"_LAMBDA_SERVER_PORT", ""},
                         {"TRELLIS_MODE", "release"}},
                        WorkDir());
  auto results = api.WaitForResults(2);
  ASSERT_EQ(results.size(), 2u) << run.err;
  EXPECT_EQ(
      results[0].body,
      R"({"statusCode":200,"headers":null,"multiValueHeaders":{"Content-Type":["application/json; charset=utf-8"]},"body":"{\"message\":\"pong\"}"})");
  EXPECT_EQ(
      results[1].body,
      R"({"statusCode":404,"headers":null,"multiValueHeaders":{"Content-Type":["text/plain"]},"body":"404 page not found"})");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(
      run.err.ends_with(" failed to GET http://" + api.address() +
                        "/2018-06-01/runtime/invocation/next: got unexpected status code: 500\n"))
      << run.err;
}

// With both Lambda variables empty, the start stops with exit status 1 and a fatal line naming the
// two variables.
TEST(Bootstrap, StopsWithoutALambdaEnvironment) {
  auto run = RunProcess(
      testing_support::BootstrapPath(), {},
      {{"AWS_LAMBDA_RUNTIME_API", ""}, {"_LAMBDA_SERVER_PORT", ""}, {"TRELLIS_MODE", "release"}},
      WorkDir());
  EXPECT_EQ(run.exit_status, 1);
  // rfind starts at size()-2 to skip the final newline and lands on the newline before the last
  // line. If stderr has a single line, rfind returns npos and npos + 1 wraps to 0, taking the
  // whole output.
  std::string last = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
  EXPECT_TRUE(std::regex_match(last, kFatalLine)) << last;
  EXPECT_TRUE(last.ends_with(
      " expected AWS Lambda environment variables [_LAMBDA_SERVER_PORT AWS_LAMBDA_RUNTIME_API] are "
      "not defined\n"))
      << run.err;
}

// The same directory runs twice: first with no .env, then with one whose quoted value never
// closes. Each run logs the cold start, then stops with exit status 1 and the .env error, before
// polling for any invocation.
TEST(Bootstrap, StopsWhenDotEnvIsMissingOrMalformed) {
  FakeRuntimeApi api;
  testing_support::TempDir dir;
  std::map<std::string, std::string> env = {{"AWS_LAMBDA_RUNTIME_API", api.address()},
                                            {"TRELLIS_MODE", "release"}};
  auto missing = RunProcess(testing_support::BootstrapPath(), {}, env, dir.path().string());
  dir.Write(".env", "A=\"unterminated\n");
  auto malformed = RunProcess(testing_support::BootstrapPath(), {}, env, dir.path().string());
  for (const auto& run : {missing, malformed}) {
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_TRUE(run.err.ends_with(" Error loading .env file\n")) << run.err;
    EXPECT_NE(run.err.find(" Trellis cold start\n"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(api.next_requests().empty());  // nothing served
}

}  // namespace
