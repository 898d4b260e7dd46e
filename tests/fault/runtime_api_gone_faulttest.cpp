// The Runtime API going away under bootstrap, while it waits for the next invocation or while it
// posts a result or an error: the process writes its fatal line naming the call that failed and
// exits with status 1 (the Lambda service then starts a new one). Nothing hangs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "fault_fixture.h"
#include "support/bootstrap_run.h"
#include "support/fake_runtime_api.h"

namespace fault_test {
namespace {

// A Runtime API on a loopback port that answers `events` next-event calls with one event each
// (accepting what is posted back with 202), then goes away when the next call of kind `vanish_at`
// arrives: it stops listening and drops the connection without answering.
class VanishingRuntimeApi {
 public:
  enum class Call { kNext, kResponse, kError };

  VanishingRuntimeApi(std::vector<std::string> events, Call vanish_at)
      : events_(std::move(events)), vanish_at_(vanish_at) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~VanishingRuntimeApi() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool vanished() const { return vanished_; }

 private:
  // Reads one request (head, and a chunked body up to its last chunk); "" when the peer closed.
  static std::string ReadRequest(int fd, std::string& buffer) {
    for (;;) {
      size_t head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        bool chunked = buffer.find("Transfer-Encoding: chunked") < head_end;
        size_t end = chunked ? buffer.find("0\r\n\r\n", head_end + 4) : head_end;
        if (end != std::string::npos) {
          end += chunked ? 5 : 4;
          std::string request = buffer.substr(0, end);
          buffer.erase(0, end);
          return request;
        }
      }
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  static void Send(int fd, const std::string& text) {
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ADD_FAILURE() << "short write";
    }
  }

  void Serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string buffer;
    size_t served = 0;
    for (;;) {
      std::string request = ReadRequest(fd, buffer);
      if (request.empty()) break;
      Call call = request.starts_with("GET ")                            ? Call::kNext
                  : request.find("/error HTTP/1.1") != std::string::npos ? Call::kError
                                                                         : Call::kResponse;
      if (call == vanish_at_ && (call != Call::kNext || served == events_.size())) {
        // Gone: a later connection attempt is refused, and this one ends unanswered.
        ::shutdown(listener_, SHUT_RDWR);
        ::close(std::exchange(listener_, -1));
        vanished_ = true;
        break;
      }
      if (call != Call::kNext) {
        Send(fd,
             "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: "
             "16\r\n\r\n{\"status\":\"OK\"}\n");
        continue;
      }
      if (served == events_.size()) break;  // not reached: a test vanishes before
      const std::string& event = events_[served];
      Send(fd, "HTTP/1.1 200 OK\r\nLambda-Runtime-Aws-Request-Id: req-" + std::to_string(++served) +
                   "\r\nLambda-Runtime-Deadline-Ms: 99999999999999\r\nContent-Length: " +
                   std::to_string(event.size()) + "\r\n\r\n" + event);
    }
    ::close(fd);
  }

  std::vector<std::string> events_;
  Call vanish_at_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> vanished_{false};
  std::thread thread_;
};

struct Case {
  std::string name;
  std::vector<std::string> events;
  VanishingRuntimeApi::Call vanish_at;
  // The fatal message; {api} stands for the Runtime API's address.
  std::string fatal;
};

std::string Expand(std::string text, const std::string& api) {
  for (size_t at = text.find("{api}"); at != std::string::npos; at = text.find("{api}", at)) {
    text.replace(at, 5, api);
  }
  return text;
}

TEST(RuntimeApiGone, BootstrapWritesItsFatalLineAndExitsWithStatus1) {
  using Call = VanishingRuntimeApi::Call;
  const std::string ping = R"({"httpMethod":"GET","path":"/ping"})";
  const std::string base = "http://{api}/2018-06-01/runtime/invocation/";
  const std::string refused = "dial tcp {api}: connect: Connection refused";
  const Case cases[] = {
      // The first call, on a new connection: it ends before any answer.
      {"waiting for the first event",
       {},
       Call::kNext,
       "failed to get the next invoke: Get \"" + base +
           "next\": malformed HTTP response: connection closed before response"},
      // A kept-alive connection that ends is tried once more on a new one, which is refused.
      {"waiting for a later event",
       {ping},
       Call::kNext,
       "failed to get the next invoke: Get \"" + base + "next\": " + refused},
      {"posting a result",
       {ping},
       Call::kResponse,
       "unexpected error occurred when sending the function functionResponse to the API: "
       "failed to POST to " +
           base + "req-1/response: Post \"" + base + "req-1/response\": " + refused},
      {"posting an error",
       {"not json"},
       Call::kError,
       "unexpected error occurred when sending the function error to the API: failed to POST to " +
           base + "req-1/error: Post \"" + base + "req-1/error\": " + refused},
  };
  std::string workdir = testing_support::WorkDirWithEnv(
      "DB_URL=" + testing_support::SandboxDbUrl("postgres", FreshDatabase("fault_runtime_api")) +
      "\n");
  const std::regex fatal_line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VanishingRuntimeApi api(c.events, c.vanish_at);
    auto run = testing_support::RunProcess(testing_support::BootstrapPath(), {},
                                           {{"AWS_LAMBDA_RUNTIME_API", api.address()},
                                            {"_LAMBDA_SERVER_PORT", ""},
                                            {"TRELLIS_MODE", "release"}},
                                           workdir, std::chrono::seconds(60));
    EXPECT_TRUE(api.vanished());
    EXPECT_EQ(run.exit_status, 1) << run.err;
    ASSERT_TRUE(run.err.ends_with("\n")) << run.err;
    std::string last = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(last, m, fatal_line)) << run.err;
    EXPECT_EQ(m[1].str(), Expand(c.fatal, api.address()));
  }
}

// The process state letter of `pid` from /proc ('Z' for a zombie), or 0 when it is gone.
char ProcessState(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

TEST(RuntimeApiGone, AFunctionProcessEndsWhenLocalGatewayIsKilled) {
  Function function("fault_gateway_killed", testing_support::SandboxDbUrl(
                                                "postgres", FreshDatabase("fault_gateway_killed")));
  auto ping = function.Get("/ping");
  ASSERT_TRUE(ping);
  ASSERT_EQ(ping->status, 200) << function.Log();
  auto processes = function.Processes();
  ASSERT_EQ(processes.size(), 1u);
  std::string pid = *processes.begin();
  ASSERT_NE(ProcessState(pid), 0);
  ASSERT_NE(ProcessState(pid), 'Z');

  // No Ctrl-C, no clean-up: the Runtime API is simply gone while bootstrap waits on it.
  ::kill(function.gateway().run().pid(), SIGKILL);
  function.gateway().run().Wait();
  EXPECT_TRUE(Eventually([&] {
    char state = ProcessState(pid);
    return state == 0 || state == 'Z';
  })) << "bootstrap "
      << pid << " is still " << ProcessState(pid);
}

}  // namespace
}  // namespace fault_test
