// A real Go net/rpc client (tests/lambda/rpc_client, built here with Debian's golang-go) drives the
// legacy RPC mode's server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lambda/rpc_listener.h"
#include "lambda/rpc_server.h"
#include "support/fake_runtime_api.h"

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
      go, {"build", "-o", out, Env("POSTS_SOURCE_DIR") + "/tests/lambda/rpc_client/main.go"}, env,
      Env("POSTS_BUILD_DIR"), std::chrono::seconds(100));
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

}  // namespace
}  // namespace lambda
