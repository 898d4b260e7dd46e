/*
 * Turns each HTTP request into an API Gateway proxy event, runs it through the FunctionPool and
 * maps the outcome to the HTTP answer API Gateway would give. Handle strips the stage from the
 * target when the stage is part of the URL, then Serve builds the event with fresh ids, can save
 * it to a file, checks its size, invokes the pool and converts the result. Every path writes one
 * access-log line; Refuse covers requests the HTTP server rejected before they were fully read.
 */
#include "local_gateway/gateway.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include "base/http.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "local_gateway/ids.h"
#include "local_gateway/proxy_event.h"
#include "local_gateway/proxy_response.h"

namespace local_gateway {
namespace {

// API Gateway's own answer: {"message": "..."}.
ServerResponse GatewayAnswer(int status, std::string_view message) {
  ServerResponse res;
  res.status = status;
  res.headers.push_back({"Content-Type", "application/json"});
  base::JsonWriter w(res.body, false);
  w.BeginObject();
  w.Key("message");
  w.String(message);
  w.EndObject();
  return res;
}

std::string TimeOfDay() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  // The millisecond part of the current second, taken from the same `now` as the seconds so the
  // two agree.
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, millis);
}

}  // namespace

Gateway::Gateway(GatewaySettings settings, FunctionPool& pool)
    : settings_(std::move(settings)), pool_(pool) {}

void Gateway::LogAccess(const ServerRequest& req, int status, double millis, std::string_view how,
                        std::string_view request_id, std::string_view note) {
  // For example "12:03:04.005 GET /pets 200 12.3 ms warm fn-1 <request id>", with " (note)"
  // appended when there is one.
  std::string line = fmt::format("{} {} {} {} {:.1f} ms {} {}", TimeOfDay(), req.method, req.target,
                                 status, millis, how, request_id);
  if (!note.empty()) fmt::format_to(std::back_inserter(line), " ({})", note);
  line.push_back('\n');
  base::WriteAll(settings_.access_log_fd, line);
}

namespace {

// The request with the stage taken off its target, or nullopt when the target is not under the
// stage. Targets in absolute form ("http://host/p") are reduced to their path first.
std::optional<ServerRequest> WithoutStage(const ServerRequest& req, std::string_view stage) {
  std::string_view target = req.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (!target.starts_with('/') || target.substr(1, stage.size()) != stage) return std::nullopt;
  std::string_view rest = target.substr(1 + stage.size());
  // The stage must end at a boundary, so with stage "prod" the target "/production" is refused
  // while "/prod", "/prod/x" and "/prod?q" pass.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
    return std::nullopt;
  }
  ServerRequest out = req;
  // A rest that is empty or starts with '?' or '#' gets a leading slash: "/prod?x=1" becomes
  // "/?x=1", and "/prod" becomes "/".
  out.target = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  return out;
}

}  // namespace

void Gateway::SaveEvent(std::string_view method, std::string_view request_id,
                        std::string_view event) {
  int number = ++saved_;
  // The counter is zero-padded to six digits so a directory listing sorts in arrival order; a
  // method that is not an HTTP token is written as OTHER to keep it out of the file name.
  std::string name = fmt::format("{}/{:06}-{}-{}.json", settings_.save_events_dir, number,
                                 base::IsHttpToken(method) ? method : "OTHER", request_id);
  // O_EXCL makes open fail instead of overwriting a file of the same name; that failure is
  // reported like a write error.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  // Writes until the whole event is out, retrying on EINTR and stopping on an error or a write of
  // zero bytes.
  while (ok && !event.empty()) {
    ssize_t n = ::write(fd, event.data(), event.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) event.remove_prefix(static_cast<size_t>(n));
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) base::WriteAll(STDERR_FILENO, "local-gateway: cannot write " + name + "\n");
}

void Gateway::Handle(const ServerRequest& req, ServerResponse& res) {
  if (settings_.stage_in_url) {
    std::optional<ServerRequest> inner = WithoutStage(req, settings_.stage);
    if (!inner) {
      // What API Gateway answers for a resource it does not have.
      res = GatewayAnswer(403, "Missing Authentication Token");
      res.headers.push_back({"x-amzn-ErrorType", "MissingAuthenticationTokenException"});
      // A fresh id, so even this refusal carries a request id in its header and log line.
      std::string id = NewRequestId();
      res.headers.push_back({"x-amzn-RequestId", id});
      LogAccess(req, res.status, 0, "-", id, "not under the stage /" + settings_.stage);
      return;
    }
    // The original request is kept for the access log, while the one without the stage becomes the
    // event.
    return Serve(req, *inner, res);
  }
  Serve(req, req, res);
}

void Gateway::Serve(const ServerRequest& sent, const ServerRequest& req, ServerResponse& res) {
  auto started = std::chrono::steady_clock::now();
  auto now = std::chrono::system_clock::now();
  EventContext ctx;
  ctx.stage = settings_.stage;
  ctx.stage_in_url = settings_.stage_in_url;
  ctx.api_id = settings_.api_id;
  ctx.account_id = settings_.account_id;
  ctx.request_id = NewRequestId();
  ctx.extended_request_id = NewExtendedRequestId();
  ctx.resource_id = NewLowerId(6);
  std::string trace_root = "Root=" + NewTraceRoot(now);
  ctx.trace_header = trace_root;
  ctx.local_port = settings_.port;
  ctx.binary_media_types = settings_.binary_media_types;
  ctx.time = now;
  std::string event = BuildProxyEvent(req, ctx);
  if (!settings_.save_events_dir.empty()) SaveEvent(req.method, ctx.request_id, event);

  std::string how = "-";
  std::string note;
  // The event is saved before this check, so an oversized event can still be inspected on disk.
  if (event.size() > kMaxEventBytes) {
    res = GatewayAnswer(413, "Request Too Long");
    note = fmt::format("the event is over Lambda's {} bytes", kMaxEventBytes);
  } else {
    // The runtime gets the trace root plus a new Parent and Sampled=0, while the response header
    // below carries only the root.
    InvokeResult result = pool_.Invoke(
        ctx.request_id, trace_root + ";Parent=" + NewHex(16) + ";Sampled=0", std::move(event));
    // Stays "-" when no process served the request, for example when none could be started.
    if (!result.tag.empty()) how = (result.cold ? "cold " : "warm ") + result.tag;
    switch (result.outcome) {
      case Outcome::kResponse:
        if (auto converted = ConvertProxyResponse(result.document)) {
          res = std::move(*converted);
        } else {
          res = GatewayAnswer(502, "Internal server error");
          // A response document that cannot be converted becomes a 502, and the reason goes to the
          // log note.
          note = converted.error().message();
        }
        break;
      case Outcome::kTimedOut:
        res = GatewayAnswer(504, "Endpoint request timed out");
        note = result.detail;
        break;
      case Outcome::kFunctionError:
        res = GatewayAnswer(502, "Internal server error");
        note = "function error " + result.detail;
        break;
      case Outcome::kCrashed:
      case Outcome::kResponseTooLarge:
      case Outcome::kNotStarted:
        res = GatewayAnswer(502, "Internal server error");
        note = result.detail;
        break;
    }
  }
  // These headers are added on every path through Serve, including the 413 and each error outcome.
  res.headers.push_back({"x-amzn-RequestId", ctx.request_id});
  res.headers.push_back({"x-amz-apigw-id", ctx.extended_request_id});
  res.headers.push_back({"X-Amzn-Trace-Id", trace_root});
  double millis =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  LogAccess(sent, res.status, millis, how, ctx.request_id, note);
}

ServerResponse Gateway::Refuse(const ServerRequest& partial, int status, std::string_view reason) {
  // A 413 gets API Gateway's own wording; any other status carries the server's reason.
  ServerResponse res = GatewayAnswer(status, status == 413 ? "Request Too Long" : reason);
  ServerRequest shown = partial;
  // Placeholders keep the log line's fields in place when the request was cut off before its
  // method or target was read.
  if (shown.method.empty()) shown.method = "-";
  if (shown.target.empty()) shown.target = "-";
  LogAccess(shown, status, 0, "-", "-", reason);
  return res;
}

}  // namespace local_gateway
