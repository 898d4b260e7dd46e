// Function.Invoke on top of the shared invocation step, and the legacy RPC mode's fatal ends.
#include "lambda/rpc/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log.h"

namespace lambda {
namespace {

// What the handler saw, and how it answers: 200 with the path; "/fail" fails ("/fail-bytes" with
// texts that are not UTF-8); "/panic" throws.
struct Seen {
  int calls = 0;
  InvocationContext context;
  std::string path;
  std::string trace_env;
};

Handler Recording(Seen& seen) {
  return [&seen](const InvocationContext& context,
                 ProxyRequest& request) -> base::Result<ProxyResponse> {
    ++seen.calls;
    seen.context = context;
    seen.path = request.path;
    const char* env = std::getenv("_X_AMZN_TRACE_ID");
    seen.trace_env = env ? env : "<unset>";
    if (request.path == "/panic") throw std::runtime_error("handler exploded");
    if (request.path == "/fail") return base::Fail("no such post", "RecordNotFound");
    if (request.path == "/fail-bytes") return base::Fail("bad \xff\xfe byte", "Odd\x80Kind");
    ProxyResponse response;
    response.status_code = 200;
    response.body = "<" + request.path + "&>";
    return response;
  };
}

RpcInvokeRequest Request(std::string payload) {
  RpcInvokeRequest r;
  r.payload = std::move(payload);
  r.request_id = "req-1";
  r.x_amzn_trace_id = "Root=1-5759e988-bd862e3fe1be46a994272793";
  r.deadline_seconds = 1700000000;
  r.deadline_nanos = 123456789;
  r.invoked_function_arn = "arn:aws:lambda:eu-west-1:123:function:posts";
  r.cognito_identity_id = "identity";
  r.cognito_identity_pool_id = "pool";
  r.client_context = R"({"client":{"app_title":"app"},"env":{"a":"b"},"custom":{"c":"d"}})";
  return r;
}

TEST(RpcInvoke, BuildsTheContextAndReturnsTheResponseDocument) {
  Seen seen;
  RpcInvokeResponse response;
  ::setenv("_X_AMZN_TRACE_ID", "stale", 1);
  RpcInvoke(Recording(seen), Request(R"({"path":"/ping"})"), response);

  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.path, "/ping");
  EXPECT_EQ(seen.context.deadline.time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
  const InvocationRecord& record = seen.context.record;
  EXPECT_EQ(record.aws_request_id, "req-1");
  EXPECT_EQ(record.invoked_function_arn, "arn:aws:lambda:eu-west-1:123:function:posts");
  EXPECT_EQ(record.identity.cognito_identity_id, "identity");
  EXPECT_EQ(record.identity.cognito_identity_pool_id, "pool");
  EXPECT_EQ(record.client_context.client.app_title, "app");
  ASSERT_EQ(record.client_context.env.size(), 1u);
  EXPECT_EQ(record.client_context.env[0].second, "b");
  ASSERT_EQ(record.client_context.custom.size(), 1u);
  EXPECT_EQ(seen.context.trace_id, "Root=1-5759e988-bd862e3fe1be46a994272793");
  EXPECT_EQ(seen.trace_env, "Root=1-5759e988-bd862e3fe1be46a994272793");

  EXPECT_FALSE(response.error);
  ProxyResponse want;
  want.status_code = 200;
  want.body = "</ping&>";
  std::string document;
  EncodeProxyResponse(want, document);
  EXPECT_EQ(response.payload, document);
  EXPECT_NE(response.payload.find("</ping&>"), std::string::npos);  // no HTML escaping

  // An empty trace id is set as well, replacing the previous one.
  RpcInvokeRequest untraced = Request(R"({"path":"/ping"})");
  untraced.x_amzn_trace_id.clear();
  RpcInvoke(Recording(seen), untraced, response);
  EXPECT_EQ(seen.trace_env, "");
}

TEST(RpcInvoke, DeadlineCarriesNanosecondsAndSaturates) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using TimePoint = std::chrono::system_clock::time_point;
  struct Case {
    std::int64_t seconds, nanos;
    TimePoint want;
  };
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {10, -1, TimePoint(seconds(9) + nanoseconds(999999999))},
      {10, 2'500'000'000, TimePoint(seconds(12) + nanoseconds(500000000))},
      {kMax, 0, TimePoint::max()},
      {-kMax, 0, TimePoint::min()},
      {kMax / 1'000'000'000, kMax, TimePoint::max()},
  };
  Seen seen;
  for (const Case& c : cases) {
    RpcInvokeRequest request = Request(R"({"path":"/ping"})");
    request.deadline_seconds = c.seconds;
    request.deadline_nanos = c.nanos;
    RpcInvokeResponse response;
    RpcInvoke(Recording(seen), request, response);
    EXPECT_EQ(seen.context.deadline, c.want) << c.seconds << " " << c.nanos;
  }
}

TEST(RpcInvoke, FailuresBecomeTheErrorDocumentAndAPanicDoesNotEndTheProcess) {
  Seen seen;
  struct Case {
    std::string payload;
    std::string client_context;
    std::string message;  // empty: only checked to be non-empty
    std::string type;
    bool called;
  };
  const Case cases[] = {
      {R"({"path":"/fail"})", "", "no such post", "RecordNotFound", true},
      // As the Runtime API's JSON carries them: each invalid byte as U+FFFD.
      {R"({"path":"/fail-bytes"})", "", "bad \xef\xbf\xbd\xef\xbf\xbd byte", "Odd\xef\xbf\xbdKind",
       true},
      {R"({"path":"/panic"})", "", "handler exploded", "runtime_error", true},
      {"not json", "", "", "", false},
      {R"([1])", "", "", "", false},
      {R"({"path":"/ping"})", "{oops", "", "errorString", false},
  };
  for (const Case& c : cases) {
    seen.calls = 0;
    RpcInvokeRequest request = Request(c.payload);
    request.client_context = c.client_context;
    RpcInvokeResponse response;
    RpcInvoke(Recording(seen), request, response);
    EXPECT_EQ(seen.calls, c.called ? 1 : 0) << c.payload;
    EXPECT_EQ(response.payload, "") << c.payload;
    ASSERT_TRUE(response.error) << c.payload;
    if (!c.message.empty()) {
      EXPECT_EQ(response.error->message, c.message);
    }
    EXPECT_FALSE(response.error->message.empty());
    if (!c.type.empty()) {
      EXPECT_EQ(response.error->type, c.type);
    }
    if (!c.client_context.empty()) {
      EXPECT_EQ(response.error->message.rfind("failed to unmarshal client context json: ", 0), 0u)
          << response.error->message;
    }
    if (c.payload.find("panic") != std::string::npos) {
      // The stack where it was thrown, innermost first, at most 32 frames.
      ASSERT_FALSE(response.error->stack_trace.empty());
      EXPECT_LE(response.error->stack_trace.size(), 32u);
      EXPECT_FALSE(response.error->stack_trace[0].label.empty());
    } else {
      EXPECT_TRUE(response.error->stack_trace.empty()) << c.payload;
    }
  }
  // Still serving after the panic.
  RpcInvokeResponse response;
  RpcInvoke(Recording(seen), Request(R"({"path":"/after"})"), response);
  EXPECT_FALSE(response.error);
  EXPECT_NE(response.payload.find("</after&>"), std::string::npos);
}

Handler Unused() {
  return [](const InvocationContext&, ProxyRequest&) -> base::Result<ProxyResponse> {
    return ProxyResponse{};
  };
}

TEST(RpcServerDeathTest, ListenerFailureIsAFatalStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeLegacyRpc(Unused(), "99999"), testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} listen tcp: address 99999: invalid port\n$");
}

// Shuts down the first listening socket that appears, so that accepting fails.
void ShutDownListenerSoon() {
  std::thread([] {
    for (;;) {
      for (int fd = 3; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) {
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }).detach();
}

TEST(RpcServerDeathTest, AcceptFailureIsLoggedThenAFatalStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ShutDownListenerSoon();
        ServeLegacyRpc(Unused(), "0");
      },
      testing::ExitedWithCode(1),
      "^[0-9/]{10} [0-9:]{8} rpc.Serve: accept:accept tcp 127.0.0.1:[0-9]+: invalid argument\n"
      "[0-9/]{10} [0-9:]{8} accept should not have returned\n$");
}

}  // namespace
}  // namespace lambda
