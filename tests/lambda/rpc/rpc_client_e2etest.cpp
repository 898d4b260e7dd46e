// A real Go net/rpc client (tests/lambda/rpc/rpc_client, built here with Debian's golang-go) drives
// the legacy RPC mode: first the server in this process, then the bootstrap executable.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lambda/rpc/listener.h"
#include "lambda/rpc/server.h"
#include "support/fake_runtime_api.h"
#include "support/temp_dir.h"

namespace lambda {
namespace {

using testing_support::RunProcess;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::optional<std::string> FindGo() {
  std::stringstream path(Env("PATH"));
  for (std::string dir; std::getline(path, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/go";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Builds the client into the build tree; fails the test when `go` is there but the build fails.
std::string BuildClient(const std::string& go) {
  std::string out = Env("POSTS_BUILD_DIR") + "/rpc_client";
  std::map<std::string, std::string> env = {{"CGO_ENABLED", "0"}};
  if (Env("GOCACHE").empty() && Env("XDG_CACHE_HOME").empty() && Env("HOME").empty()) {
    env["GOCACHE"] = Env("POSTS_BUILD_DIR") + "/go-cache";
  }
  auto built = RunProcess(
      go, {"build", "-o", out, Env("POSTS_SOURCE_DIR") + "/tests/lambda/rpc/rpc_client/main.go"},
      env, Env("POSTS_BUILD_DIR"), std::chrono::seconds(100));
  EXPECT_EQ(built.exit_status, 0) << built.err;
  return out;
}

#define REQUIRE_GO_CLIENT(client)                                                         \
  std::optional<std::string> go = FindGo();                                               \
  if (!go) {                                                                              \
    GTEST_SKIP() << "skipped: no `go` on PATH (Debian package golang-go), so no net/rpc " \
                    "client can be built";                                                \
  }                                                                                       \
  std::string client = BuildClient(*go);                                                  \
  if (HasFailure()) return

// The lines the client prints for its script of calls (see rpc_client/main.go), given what
// GET /ping answers for its two invocations (the second one, of an extended request type, with no
// request id or trace id) and what GET /nope answers.
void ExpectScript(const std::string& out, const std::string& ping, const std::string& nope,
                  const std::string& extended) {
  std::vector<std::string> lines;
  std::stringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 7u) << out;
  EXPECT_EQ(lines[0], "ping: ok");
  EXPECT_EQ(lines[1], "invoke /ping: payload " + ping);
  EXPECT_EQ(lines[2], "invoke /nope: payload " + nope);
  EXPECT_TRUE(lines[3].starts_with("invoke bad: error ")) << lines[3];  // the decoder's words
  EXPECT_TRUE(lines[3].ends_with(" (0 frames)")) << lines[3];
  EXPECT_EQ(lines[4], "invoke extended: payload " + extended);  // unknown fields skipped
  EXPECT_EQ(lines[5], "nope: call error: rpc: can't find method Function.Nope");
  EXPECT_EQ(lines[6], "idle ping: ok");
}

int PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST(RpcClient, GoNetRpcClientDrivesTheServer) {
  REQUIRE_GO_CLIENT(client);
  Handler handler = [](const InvocationContext& context,
                       ProxyRequest& request) -> base::Result<ProxyResponse> {
    ProxyResponse response;
    response.status_code = request.path == "/ping" ? 200 : 404;
    response.body =
        request.path + " " + context.record.aws_request_id + " " + context.trace_id + " " +
        (context.record.client_context.env.empty() ? "-"
                                                   : context.record.client_context.env[0].second);
    return response;
  };
  int listener = ListenLocalhost("0").value();
  std::thread serving([&] {
    AcceptRpcConnections(listener,
                         [&](const RpcInvokeRequest& request, RpcInvokeResponse& response) {
                           RpcInvoke(handler, request, response);
                         });
  });
  auto run = RunProcess(client, {"localhost:" + std::to_string(PortOf(listener))}, {});
  ::shutdown(listener, SHUT_RDWR);
  serving.join();
  ::close(listener);

  EXPECT_EQ(run.exit_status, 0) << run.err;
  ExpectScript(
      run.out,
      R"({"statusCode":200,"headers":null,"multiValueHeaders":{},"body":"/ping r1 Root=1-abc b"})",
      R"({"statusCode":404,"headers":null,"multiValueHeaders":{},"body":"/nope r2  -"})",
      R"({"statusCode":200,"headers":null,"multiValueHeaders":{},"body":"/ping   -"})");
}

// A free loopback port, as far as one can tell before using it.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int port = PortOf(fd);
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// bootstrap in the background, its output in files, stopped with the object.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& env,
             const testing_support::TempDir& dir)
      : log_(dir.Path("stderr")) {
    std::vector<std::string> environment = env;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());  // the first setting of a name wins
    envp.push_back(nullptr);
    std::string work = dir.path().string();
    std::string out = dir.Path("stdout");
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(work.c_str()) != 0) {
        ::_exit(127);
      }
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }
  ~Background() { Stop(); }

  bool Running() { return pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == 0; }
  // Stops it (if still running) and returns its standard error.
  std::string Stop() {
    if (pid_ > 0) {
      if (Running()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
      }
      pid_ = -1;
    }
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// The DB_URL of the test database server, when it runs.
std::string SandboxDbUrl() {
  std::ifstream in(Env("PG_SANDBOX_DIR") + "/env");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("DB_URL=")) return line.substr(7);
  }
  return "";
}

TEST(RpcClient, GoNetRpcClientDrivesBootstrap) {
  REQUIRE_GO_CLIENT(client);
  testing_support::TempDir dir;
  std::string db_url = SandboxDbUrl();
  std::ofstream(dir.Path(".env")) << (db_url.empty() ? "" : "DB_URL='" + db_url + "'\n");
  int port = FreePort();
  // With both variables set, the legacy RPC mode is the one used.
  Background bootstrap(Env("POSTS_BUILD_DIR") + "/bootstrap",
                       {"_LAMBDA_SERVER_PORT=" + std::to_string(port),
                        "AWS_LAMBDA_RUNTIME_API=127.0.0.1:1", "TRELLIS_MODE=release"},
                       dir);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Accepts(port)) {
    ASSERT_TRUE(bootstrap.Running()) << bootstrap.Stop();
    ASSERT_LT(std::chrono::steady_clock::now(), until) << bootstrap.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto run = RunProcess(client, {"localhost:" + std::to_string(port)}, {});
  EXPECT_TRUE(bootstrap.Running());  // nothing the client did ends the process
  std::string log = bootstrap.Stop();

  EXPECT_EQ(run.exit_status, 0) << run.err << log;
  const std::string pong =
      R"({"statusCode":200,"headers":null,"multiValueHeaders":{"Content-Type":["application/json; charset=utf-8"]},"body":"{\"message\":\"pong\"}"})";
  ExpectScript(
      run.out, pong,
      R"({"statusCode":404,"headers":null,"multiValueHeaders":{"Content-Type":["text/plain"]},"body":"404 page not found"})",
      pong);
  // The failed invoke was logged as its error document.
  EXPECT_NE(log.find(R"({"errorMessage":)"), std::string::npos) << log;
}

}  // namespace
}  // namespace lambda
