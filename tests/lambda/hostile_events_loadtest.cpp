// The real bootstrap, against the sandbox database, fed one large hostile event at a time by a
// fake Runtime API: each is answered, and the process's peak resident memory (VmHWM, read while
// it waits for the next event) stays under 64 MiB whatever the event's bytes hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "load/process_memory.h"
#include "support/bootstrap_run.h"
#include "support/fake_runtime_api.h"

namespace lambda {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow memory and quarantine say nothing about the function's own needs.
constexpr bool kMemoryChecked = false;
#else
constexpr bool kMemoryChecked = true;
#endif
constexpr long kMaxPeakKiB = 64 * 1024;

// Starts bootstrap in `workdir` against `api`.
pid_t StartBootstrap(const std::string& api, const std::string& workdir) {
  const std::string err_path = workdir + "/stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_WRONLY);
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::setenv("AWS_LAMBDA_RUNTIME_API", api.c_str(), 1);
    ::setenv("_LAMBDA_SERVER_PORT", "", 1);
    ::setenv("TRELLIS_MODE", "release", 1);
    if (::chdir(workdir.c_str()) != 0) ::_exit(127);
    std::string program = testing_support::BootstrapPath();
    char* argv[] = {program.data(), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  return pid;
}

// Waits for `pid` to end; its exit status, or -1.
int ExitStatus(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The status code of a posted response document.
std::string StatusOf(const std::string& document) {
  auto doc = base::ParseJson(document);
  if (!doc) return "not JSON: " + document.substr(0, 200);
  for (const auto& [key, value] : doc->members()) {
    if (key == "statusCode") return value.text();
  }
  return "no status: " + document.substr(0, 200);
}

std::string Joined(const std::string& item, std::size_t times, std::string_view separator) {
  std::string out;
  out.reserve((item.size() + separator.size()) * times);
  for (std::size_t i = 0; i < times; ++i) {
    if (i > 0) out += separator;
    out += item;
  }
  return out;
}

TEST(HostileEvents, AnsweredWithinTheMemoryBudget) {
  struct Case {
    std::string name;
    std::string event;
    std::string status;  // of the response, or "failed" for an event reported as failed
  };
  const std::string create = R"({"httpMethod":"POST","path":"/api/v1/posts/",)"
                             R"("headers":{"Content-Type":"application/json"},"body":)";
  auto names = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? ",\"h" : "\"h") + std::to_string(i) + "\":\"v\"";
    return out;
  };
  std::vector<Case> cases = {
      // Every zero was a document node once: about 200 MiB.
      {"a 3 MB JSON array of zeros as the body",
       create + "\"[" + Joined("0", 1500000, ",") + "]\"}", "400"},
      {"a 3 MB title", create + R"("{\"Title\":\")" + std::string(3000000, 't') + R"(\"}"})",
       "201"},
      {"a header with a million empty values",
       R"({"path":"/ping","multiValueHeaders":{"X-Empty":[)" + Joined("\"\"", 1000000, ",") + "]}}",
       "200"},
      {"200,000 header names", R"({"path":"/ping","headers":{)" + names(200000) + "}}", "200"},
      // Beyond what the service decodes: refused before the maps are built.
      {"a header with two million empty values",
       R"({"path":"/ping","multiValueHeaders":{"X-Empty":[)" + Joined("\"\"", 2000000, ",") + "]}}",
       "failed"},
      {"400,000 header names", R"({"path":"/ping","headers":{)" + names(400000) + "}}", "failed"},
  };
  const std::string workdir = testing_support::WorkDirWithEnv(
      "DB_URL=" +
      testing_support::SandboxDbUrl("postgres",
                                    testing_support::FreshSandboxDatabase("lambda_hostile")) +
      "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::FakeRuntimeApi api;
    api.Push({"req-1", c.event, {}});
    pid_t pid = StartBootstrap(api.address(), workdir);
    auto results = api.WaitForResults(1, std::chrono::seconds(60));
    // Its answer posted, the process waits for the next event: its high-water mark is final.
    long peak_kib = load_test::StatusKiB(pid, "VmHWM");
    api.PushStatus(500);
    EXPECT_EQ(ExitStatus(pid), 1);
    ASSERT_EQ(results.size(), 1u);
    if (c.status == "failed") {
      EXPECT_TRUE(results[0].is_error);
      EXPECT_EQ(results[0].body,
                R"({"errorMessage":"json: the maps and lists of the value would take more than 40 )"
                R"(MiB","errorType":"LimitError"})");
    } else {
      EXPECT_FALSE(results[0].is_error) << results[0].body.substr(0, 300);
      EXPECT_EQ(StatusOf(results[0].body), c.status);
    }
    std::printf("[ figures  ] %s (%zu bytes): peak resident memory %ld KiB\n", c.name.c_str(),
                c.event.size(), peak_kib);
    EXPECT_GT(peak_kib, 0);
    if (kMemoryChecked) {
      EXPECT_LT(peak_kib, kMaxPeakKiB);
    }
  }
}

// A warm process does not keep what one large event needed: the next small one finds it returned.
TEST(HostileEvents, ALargeEventsMemoryIsReturnedAfterward) {
  const std::string workdir = testing_support::WorkDirWithEnv(
      "DB_URL=" +
      testing_support::SandboxDbUrl("postgres",
                                    testing_support::FreshSandboxDatabase("lambda_large")) +
      "\n");
  testing_support::FakeRuntimeApi api;
  api.Push({"big",
            R"({"httpMethod":"POST","path":"/api/v1/posts/",)"
            R"("headers":{"Content-Type":"application/x-www-form-urlencoded"},)"
            R"("body":"Title=)" +
                std::string(5800000, 't') + R"(&Body=b"})",
            {}});
  api.Push({"ping", R"({"httpMethod":"GET","path":"/ping"})", {}});
  pid_t pid = StartBootstrap(api.address(), workdir);
  auto results = api.WaitForResults(2, std::chrono::seconds(60));
  long resident_kib = load_test::StatusKiB(pid, "VmRSS");
  long peak_kib = load_test::StatusKiB(pid, "VmHWM");
  api.PushStatus(500);
  EXPECT_EQ(ExitStatus(pid), 1);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(StatusOf(results[0].body), "201");
  EXPECT_EQ(StatusOf(results[1].body), "200");
  std::printf("[ figures  ] a 5.8 MB title, then a ping: peak %ld KiB, resident after %ld KiB\n",
              peak_kib, resident_kib);
  if (kMemoryChecked) {
    EXPECT_LT(peak_kib, kMaxPeakKiB);
    EXPECT_LT(resident_kib, 16 * 1024);  // a cold process is about 6 MiB
  }
}

}  // namespace
}  // namespace lambda
