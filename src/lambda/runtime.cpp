#include "lambda/runtime.h"

#include <fmt/format.h>
#include <malloc.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "base/escape.h"
#include "base/log.h"
#include "base/text.h"
#include "lambda/http_client.h"
#include "lambda/rpc/server.h"

namespace lambda {
namespace {

constexpr std::string_view kUserAgent = "posts-runtime-client/1.0";
constexpr std::string_view kTrailers =
    "Lambda-Runtime-Function-Error-Type, Lambda-Runtime-Function-Error-Body";

std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

base::Result<std::int64_t> ParseDeadlineMs(std::string_view text) {
  std::int64_t ms = 0;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (digits.empty() || ptr != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return base::Fail("strconv.ParseInt: parsing " + base::Quote(text) + ": invalid syntax",
                      "NumError");
  }
  if (ec == std::errc::result_out_of_range) {
    return base::Fail("strconv.ParseInt: parsing " + base::Quote(text) + ": value out of range",
                      "NumError");
  }
  return ms;
}

// Milliseconds since the epoch as an instant of the clock, held at the clock's limits rather than
// overflowing: the clock counts nanoseconds, about 292 years either side of 1970, and the header
// may carry any 64-bit count.
std::chrono::system_clock::time_point DeadlineFromMs(std::int64_t ms) {
  using Clock = std::chrono::system_clock;
  constexpr std::int64_t kTicksPerMs =
      std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count();
  std::int64_t ticks = 0;
  if (__builtin_mul_overflow(ms, kTicksPerMs, &ticks)) {
    return ms > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(ticks));
}

// Whether `id` can stand as one segment of a request path as it is: RFC 3986 path characters
// without "%" (no escapes), so no byte of it can end the request line, start a query or add a
// segment.
bool IsPathSegment(std::string_view id) {
  for (char ch : id) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~!$&'()*+,;=:@").find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

class RuntimeApiLoop {
 public:
  RuntimeApiLoop(const Handler& handler, std::string_view address)
      : handler_(handler),
        client_(std::string(address)),
        base_(fmt::format("/2018-06-01/runtime/invocation/")) {}

  base::Error Run() {
    // glibc raises its mmap threshold to the size of each mapped block freed, after which blocks
    // of a large event's size come from the heap and stay with the process once freed. A fixed
    // threshold keeps them mapped, and returned to the system when freed.
    ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
    while (true) {
      if (auto ended = ServeOne(); !ended) return std::move(ended).error();
      // The buffers are reused, but one grown by a rare large event is not kept for the next.
      ReleaseIfLarge(payload_);
      ReleaseIfLarge(outcome_.document);
    }
  }

 private:
  static void ReleaseIfLarge(std::string& buffer) {
    if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
  }

  std::string Url(std::string_view path) const {
    return fmt::format("http://{}{}", client_.address(), path);
  }

  // One invocation; an error ends the loop.
  base::Status ServeOne() {
    std::string next_path = base_ + "next";
    if (auto got = client_.Get(next_path, kUserAgent, next_, payload_); !got) {
      return base::Fail("failed to get the next invoke: " + got.error().message());
    }
    if (next_.status != 200) {
      return base::Fail(fmt::format("failed to GET {}: got unexpected status code: {}",
                                    Url(next_path), next_.status));
    }
    context_ = InvocationContext{};
    context_.record.aws_request_id = next_.Header("Lambda-Runtime-Aws-Request-Id");
    const std::string& request_id = context_.record.aws_request_id;
    if (!IsPathSegment(request_id)) {
      // The id names the paths of the answer, so there is none to post to: the failure is
      // logged like any other and the loop goes on with the next event.
      ErrorDocument doc{"malformed request id " + base::Quote(request_id), "errorString", {}};
      ReportFailure(doc, outcome_.document);
      return {};
    }

    auto deadline = ParseDeadlineMs(next_.Header("Lambda-Runtime-Deadline-Ms"));
    if (!deadline) {
      return ReportAndContinue(request_id, "failed to parse deadline: ", deadline.error());
    }
    context_.deadline = DeadlineFromMs(*deadline);
    context_.record.invoked_function_arn = next_.Header("Lambda-Runtime-Invoked-Function-Arn");
    if (auto cc = next_.Header("Lambda-Runtime-Client-Context"); !cc.empty()) {
      if (auto ok = DecodeClientContext(cc, context_.record.client_context); !ok) {
        return ReportAndContinue(request_id,
                                 "failed to unmarshal client context json: ", ok.error());
      }
    }
    if (auto ci = next_.Header("Lambda-Runtime-Cognito-Identity"); !ci.empty()) {
      if (auto ok = DecodeCognitoIdentity(ci, context_.record.identity); !ok) {
        return ReportAndContinue(request_id,
                                 "failed to unmarshal cognito identity json: ", ok.error());
      }
    }
    context_.trace_id = next_.Header("Lambda-Runtime-Trace-Id");
    SetTraceIdEnvironment(context_.trace_id);

    InvokeHandler(handler_, context_, payload_, outcome_);
    if (outcome_.ok) {
      std::string path = base_ + request_id + "/response";
      if (auto posted = Post(path, outcome_.document); !posted) {
        return base::Fail(
            "unexpected error occurred when sending the function functionResponse "
            "to the API: " +
            posted.error().message());
      }
      return {};
    }
    ReportFailure(outcome_.error, outcome_.document);
    POSTS_TRY(PostError(request_id));
    if (outcome_.panicked) {
      return base::Fail(
          "calling the handler function resulted in a panic, the process should exit");
    }
    return {};
  }

  base::Status ReportAndContinue(const std::string& request_id, std::string_view prefix,
                                 const base::Error& inner) {
    ErrorDocument doc{std::string(prefix) + inner.message(), "errorString", {}};
    ReportFailure(doc, outcome_.document);
    return PostError(request_id);
  }

  base::Status PostError(const std::string& request_id) {
    if (auto posted = Post(base_ + request_id + "/error", outcome_.document); !posted) {
      return base::Fail("unexpected error occurred when sending the function error to the API: " +
                        posted.error().message());
    }
    return {};
  }

  base::Status Post(const std::string& path, std::string_view body) {
    HttpResponse response;
    if (auto sent = client_.PostChunked(path, kUserAgent, body, kTrailers, response); !sent) {
      return base::Fail(fmt::format("failed to POST to {}: {}", Url(path), sent.error().message()));
    }
    if (response.status != 202) {
      return base::Fail(fmt::format("failed to POST to {}: got unexpected status code: {}",
                                    Url(path), response.status));
    }
    return {};
  }

  static constexpr std::size_t kKeptBufferBytes = 256 << 10;

  const Handler& handler_;
  HttpClient client_;
  std::string base_;
  HttpResponse next_;
  std::string payload_;  // reused from one invocation to the next
  InvocationContext context_;
  InvokeOutcome outcome_;  // its document buffer is reused as well
};

}  // namespace

base::Error ServeRuntimeApi(const Handler& handler, std::string_view address) {
  RuntimeApiLoop loop(handler, address);
  return loop.Run();
}

void Start(const Handler& handler) {
  if (std::string_view port = Env("_LAMBDA_SERVER_PORT"); !port.empty()) {
    ServeLegacyRpc(handler, port);
  }
  if (std::string_view api = Env("AWS_LAMBDA_RUNTIME_API"); !api.empty()) {
    base::Fatal(ServeRuntimeApi(handler, api).message());
  }
  base::Fatal(
      "expected AWS Lambda environment variables [_LAMBDA_SERVER_PORT AWS_LAMBDA_RUNTIME_API] are "
      "not defined");
}

}  // namespace lambda
