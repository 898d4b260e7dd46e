#include "local_gateway/function_pool.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "local_gateway/http_server.h"
#include "local_gateway/ids.h"
#include "local_gateway/process.h"

namespace local_gateway {

struct FunctionPool::Invocation {
  std::string request_id;
  std::string trace_id;
  std::string event;
  std::int64_t deadline_ms = 0;
  std::chrono::steady_clock::time_point handed_out;  // when the runtime received it
  bool cold = false;                                 // the first its process was given
  bool done = false;
  Outcome outcome = Outcome::kCrashed;
  std::string document;
  std::string detail;
  std::condition_variable done_cv;
};

// What identifies one version of an executable file: a rebuild replaces or rewrites it.
struct FileStamp {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  off_t size = 0;

  bool operator==(const FileStamp& o) const {
    return known == o.known && dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && size == o.size;
  }
};

struct FunctionPool::Environment {
  int number = 0;
  FileStamp executable;  // the command's file when the process started
  std::chrono::steady_clock::time_point started;
  std::chrono::duration<double, std::milli> init_duration{};  // until it first asked for an event
  long peak_mb = 0;  // the last VmHWM read while it lived (a process that has ended has none)
  std::string tag;
  pid_t pid = -1;
  std::unique_ptr<HttpServer> api;
  std::shared_ptr<Invocation> current;  // assigned, perhaps not yet handed out by "next"
  bool delivered = false;               // `current` was handed out
  bool initialized = false;             // asked for an event at least once
  bool served_one = false;              // has been given an invocation
  bool init_failed = false;
  bool retired = false;          // takes no further invocations
  bool replaced = false;         // retired for a new version of the executable; ends quietly
  bool exited = false;           // the process has ended
  bool finished = false;         // its output is drained and its Runtime API closed
  std::condition_variable wake;  // wakes a "next" call waiting for an invocation
  std::thread watcher;
};

namespace {

constexpr std::string_view kApiPrefix = "/2018-06-01/runtime/";

std::string ErrorBody(std::string_view message, std::string_view type) {
  std::string out;
  base::JsonWriter w(out, false);
  w.BeginObject();
  w.Key("errorMessage");
  w.String(message);
  w.Key("errorType");
  w.String(type);
  w.EndObject();
  return out;
}

void Reply(ServerResponse& res, int status, std::string body) {
  res.status = status;
  res.headers.push_back({"Content-Type", "application/json"});
  res.body = std::move(body);
}

void ReplyError(ServerResponse& res, int status, std::string_view message, std::string_view type) {
  Reply(res, status, ErrorBody(message, type));
}

// The error type a runtime reported: its header, else the document's "errorType".
std::string ErrorTypeOf(const ServerRequest& req) {
  if (const std::string* h = FindField(req.headers, "Lambda-Runtime-Function-Error-Type");
      h != nullptr && !h->empty()) {
    return *h;
  }
  if (auto doc = base::ParseJson(req.body); doc && doc->type() == base::JsonValue::Type::kObject) {
    for (const auto& [key, value] : doc->members()) {
      if (key == "errorType" && value.type() == base::JsonValue::Type::kString) return value.text();
    }
  }
  return "Unhandled";
}

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return stamp;
  stamp.known = true;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.mtime = st.st_mtim;
  stamp.size = st.st_size;
  return stamp;
}

// The file a command runs: a name without a slash is looked up on PATH, as the exec does.
std::string ExecutablePath(const std::string& command) {
  if (command.empty() || command.find('/') != std::string::npos) return command;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + command;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

// The most memory the process has held (VmHWM), in MB rounded up; 0 when unknown.
long PeakMemoryMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    long kb = std::strtol(line.c_str() + 6, nullptr, 10);
    return (kb + 1023) / 1024;
  }
  return 0;
}

// A deadline that never comes, for invocations without a time limit.
constexpr auto kNever = std::chrono::steady_clock::time_point::max();

std::string LogStreamName() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return fmt::format("{:04}/{:02}/{:02}/[$LATEST]{}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, NewHex(32));
}

}  // namespace

FunctionPool::FunctionPool(FunctionSettings settings)
    : settings_(std::move(settings)),
      executable_path_(ExecutablePath(settings_.command.empty() ? "" : settings_.command.front())) {
}

FunctionPool::~FunctionPool() { Shutdown(); }

void FunctionPool::Note(const std::string& text) {
  base::WriteAll(settings_.stderr_fd, "local-gateway: " + text + "\n");
}

bool FunctionPool::ExecutableChangedLocked(const Environment& env) const {
  // A file that cannot be read now (a linker half-way through replacing it) is no new version yet.
  FileStamp now = StampOf(executable_path_);
  return env.executable.known && now.known && !(now == env.executable);
}

// Lambda's own lines after an invocation, as its log stream shows them: END, then REPORT with the
// time from hand-out to answer, the time billed (whole milliseconds; a custom runtime's first
// invocation is billed its init too), the memory configured and the most the process has used.
void FunctionPool::ReportLocked(Environment& env, const Invocation& inv, Outcome outcome) {
  using Millis = std::chrono::duration<double, std::milli>;
  double ms = Millis(std::chrono::steady_clock::now() - inv.handed_out).count();
  double billed = std::ceil(ms + (inv.cold ? env.init_duration.count() : 0));
  std::string prefix = "[" + env.tag + "] ";
  std::string text;
  if (outcome == Outcome::kTimedOut) {
    text += fmt::format("{}{} Task timed out after {:.2f} seconds\n", prefix, inv.request_id,
                        std::chrono::duration<double>(settings_.timeout).count());
  }
  text += fmt::format("{}END RequestId: {}\n", prefix, inv.request_id);
  text += fmt::format(
      "{}REPORT RequestId: {}\tDuration: {:.2f} ms\tBilled Duration: {:.0f} ms\tMemory Size: {} "
      "MB\tMax Memory Used: {} MB",
      prefix, inv.request_id, ms, std::max(billed, 1.0), settings_.memory_size,
      env.peak_mb = std::max(env.peak_mb, env.exited ? 0 : PeakMemoryMb(env.pid)));
  if (inv.cold) text += fmt::format("\tInit Duration: {:.2f} ms", env.init_duration.count());
  if (outcome == Outcome::kTimedOut) text += "\tStatus: timeout";
  if (outcome == Outcome::kCrashed) text += "\tStatus: error\tError Type: Runtime.ExitError";
  text += "\n";
  base::WriteAll(settings_.stdout_fd, text);
}

void FunctionPool::KillLocked(Environment& env, int sig) {
  // `exited` is set before the process is reaped, so -pid still names its group here.
  if (!env.exited && env.pid > 0) ::kill(-env.pid, sig);
}

void FunctionPool::CompleteLocked(Environment& env, Outcome outcome, std::string document,
                                  std::string detail) {
  std::shared_ptr<Invocation> inv = std::move(env.current);
  bool delivered = env.delivered;
  env.current = nullptr;
  env.delivered = false;
  if (inv && !inv->done && delivered) ReportLocked(env, *inv, outcome);
  if (inv && !inv->done) {
    inv->done = true;
    inv->outcome = outcome;
    inv->document = std::move(document);
    inv->detail = std::move(detail);
    inv->done_cv.notify_all();
  }
  changed_.notify_all();
}

void FunctionPool::CollectFinishedLocked() {
  for (auto it = environments_.begin(); it != environments_.end();) {
    if ((*it)->finished) {
      (*it)->watcher.join();
      it = environments_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<FunctionPool::Environment> FunctionPool::StartEnvironmentLocked(
    std::string& error) {
  auto env = std::make_shared<Environment>();
  env->number = next_number_++;
  env->tag = settings_.log_prefix + std::to_string(env->number);
  Environment* e = env.get();
  HttpServerLimits limits;
  limits.max_body = kMaxResponseBytes;
  limits.max_drained_body = 64 << 20;  // a runtime sending too much gets its 413 and lives on
  limits.idle_timeout_ms = -1;         // a runtime may keep its connection for as long as it lives
  limits.max_connections = 16;
  limits.replace_when_full = false;  // a runtime's kept connection must not be taken from it
  env->api = std::make_unique<HttpServer>(
      limits,
      [this, e](const ServerRequest& req, ServerResponse& res) { ServeRuntimeApi(*e, req, res); },
      [this, e](const ServerRequest& partial, int status, std::string_view reason) {
        ServerResponse res;
        if (status == 413) {
          std::lock_guard lock(mu_);
          if (e->current && e->delivered &&
              partial.target.find(e->current->request_id) != std::string::npos) {
            CompleteLocked(*e, Outcome::kResponseTooLarge, "",
                           fmt::format("response over {} bytes", kMaxResponseBytes));
          }
          ReplyError(
              res, 413,
              fmt::format("Exceeded maximum allowed payload size ({} bytes).", kMaxResponseBytes),
              "RequestEntityTooLarge");
        } else {
          ReplyError(res, status, reason, "InvalidRequest");
        }
        return res;
      });
  if (auto listening = env->api->Listen("127.0.0.1", 0); !listening) {
    error = listening.error().message();
    return nullptr;
  }
  env->api->Start();

  env->executable = StampOf(executable_path_);
  env->started = std::chrono::steady_clock::now();
  auto vars = settings_.environment;
  vars.emplace_back("AWS_LAMBDA_RUNTIME_API", "127.0.0.1:" + std::to_string(env->api->port()));
  vars.emplace_back("AWS_LAMBDA_LOG_STREAM_NAME", LogStreamName());
  auto child = SpawnProcess(settings_.command, BuildEnvironment(vars, settings_.unset_environment));
  if (!child) {
    env->api->Stop();
    error = child.error().message();
    return nullptr;
  }
  env->pid = child->pid;
  env->watcher = std::thread([this, env, c = *child] {
    std::thread out([&] { ForwardLines(c.stdout_fd, settings_.stdout_fd, "[" + env->tag + "] "); });
    std::thread err([&] { ForwardLines(c.stderr_fd, settings_.stderr_fd, "[" + env->tag + "] "); });
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    int status = 0;
    bool quiet;
    {
      std::lock_guard lock(mu_);
      env->exited = true;
      while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (env->current) {
        CompleteLocked(*env, Outcome::kCrashed, "", "the process " + DescribeExit(status));
      }
      env->wake.notify_all();
      changed_.notify_all();
      quiet = shutting_down_ || env->replaced;
    }
    env->api->Stop();
    out.join();
    err.join();
    if (!quiet) Note(env->tag + " " + DescribeExit(status));
    std::lock_guard lock(mu_);
    env->finished = true;
    changed_.notify_all();
  });
  environments_.push_back(env);
  return env;
}

InvokeResult FunctionPool::Invoke(std::string request_id, std::string trace_id, std::string event) {
  auto now = std::chrono::system_clock::now();
  bool limited = settings_.timeout.count() > 0;
  auto deadline = limited ? std::chrono::steady_clock::now() + settings_.timeout : kNever;
  auto inv = std::make_shared<Invocation>();
  inv->request_id = std::move(request_id);
  inv->trace_id = std::move(trace_id);
  inv->event = std::move(event);
  // Without a limit the runtime is told of a deadline a day away, far beyond any debugging session.
  auto budget = limited ? settings_.timeout : std::chrono::milliseconds(std::chrono::hours(24));
  inv->deadline_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>((now + budget).time_since_epoch())
          .count();

  std::unique_lock lock(mu_);
  // Waits for `ready` until the deadline; false when it passed first.
  auto wait = [&](std::condition_variable& cv, const auto& ready) {
    if (deadline == kNever) {
      cv.wait(lock, ready);
      return true;
    }
    return cv.wait_until(lock, deadline, ready);
  };
  CollectFinishedLocked();
  std::shared_ptr<Environment> env;
  bool cold = false;
  for (;;) {
    if (shutting_down_) return {Outcome::kNotStarted, "", false, "", "the gateway is stopping"};
    int live = 0;
    for (const auto& e : environments_) {
      if (e->exited) continue;
      ++live;
      if (e->retired || e->current) continue;
      if (ExecutableChangedLocked(*e)) {
        // Idle, so nothing is lost: the next invocation starts a process on the new file.
        e->retired = true;
        e->replaced = true;
        Note(fmt::format("{} changed; {} retired, the next request starts a new process",
                         settings_.command.front(), e->tag));
        KillLocked(*e, SIGKILL);
        e->wake.notify_all();
        continue;
      }
      if (!env || (e->initialized && !env->initialized)) env = e;
    }
    if (env) break;
    // A retired process counts until it has exited, so no more than N ever run.
    if (live < settings_.max_processes) {
      std::string error;
      env = StartEnvironmentLocked(error);
      if (!env) {
        Note("cannot start the function: " + error);
        return {Outcome::kNotStarted, "", true, "", error};
      }
      cold = true;
      break;
    }
    if (deadline == kNever) {
      changed_.wait(lock);
    } else if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return {Outcome::kTimedOut, "", false, "", "no function process became free in time"};
    }
  }

  env->current = inv;
  env->delivered = false;
  env->wake.notify_all();
  if (!wait(inv->done_cv, [&] { return inv->done; })) {
    double seconds = std::chrono::duration<double>(settings_.timeout).count();
    CompleteLocked(*env, Outcome::kTimedOut, "", fmt::format("no answer within {:g} s", seconds));
    env->retired = true;
    Note(fmt::format("{} did not answer request {} within {:g} s; stopping it", env->tag,
                     inv->request_id, seconds));
    KillLocked(*env, SIGKILL);
  } else if (env->init_failed && !env->exited) {
    // A runtime reports an init error and then exits; one that lingers is stopped.
    if (!changed_.wait_for(lock, std::chrono::milliseconds(500), [&] { return env->exited; })) {
      KillLocked(*env, SIGKILL);
    }
  }
  return {inv->outcome, std::move(inv->document), cold, env->tag, std::move(inv->detail)};
}

void FunctionPool::Shutdown() {
  std::unique_lock lock(mu_);
  if (!shutting_down_) {
    shutting_down_ = true;
    for (const auto& env : environments_) {
      env->retired = true;
      if (env->current) CompleteLocked(*env, Outcome::kCrashed, "", "the gateway is stopping");
      KillLocked(*env, SIGTERM);
      env->wake.notify_all();
    }
    changed_.notify_all();
  }
  auto all = [&](bool Environment::*flag) {
    for (const auto& env : environments_) {
      if (!(*env.*flag)) return false;
    }
    return true;
  };
  if (!changed_.wait_for(lock, std::chrono::seconds(1),
                         [&] { return all(&Environment::exited); })) {
    for (const auto& env : environments_) KillLocked(*env, SIGKILL);
  }
  changed_.wait(lock, [&] { return all(&Environment::finished); });
  CollectFinishedLocked();
}

void FunctionPool::ServeRuntimeApi(Environment& env, const ServerRequest& req,
                                   ServerResponse& res) {
  std::string_view path = req.target;
  path = path.substr(0, path.find('?'));
  if (!path.starts_with(kApiPrefix)) {
    return ReplyError(res, 404, "Unknown path " + std::string(path), "InvalidRequest");
  }
  std::string_view rest = path.substr(kApiPrefix.size());
  auto require = [&](std::string_view method) {
    if (req.method == method) return true;
    ReplyError(res, 405, "Method " + req.method + " is not allowed on " + std::string(path),
               "InvalidRequest");
    return false;
  };
  if (rest == "invocation/next") {
    if (require("GET")) ServeNext(env, res);
    return;
  }
  if (rest == "init/error") {
    if (require("POST")) ServeInitError(env, req, res);
    return;
  }
  if (rest.starts_with("invocation/")) {
    rest.remove_prefix(std::string_view("invocation/").size());
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos && slash > 0) {
      std::string_view id = rest.substr(0, slash);
      std::string_view kind = rest.substr(slash + 1);
      if (kind == "response" || kind == "error") {
        if (require("POST")) ServeResult(env, req, id, kind == "error", res);
        return;
      }
    }
  }
  ReplyError(res, 404, "Unknown path " + std::string(path), "InvalidRequest");
}

void FunctionPool::ServeNext(Environment& env, ServerResponse& res) {
  std::unique_lock lock(mu_);
  if (env.current && env.delivered) {
    // The runtime moved on without answering: the invocation it holds has failed.
    Note(fmt::format("{} asked for the next event without answering request {}", env.tag,
                     env.current->request_id));
    CompleteLocked(env, Outcome::kFunctionError,
                   ErrorBody("The runtime asked for the next invocation without answering this one",
                             "Runtime.NoResponse"),
                   "no answer before the next request");
  }
  if (!env.initialized) env.init_duration = std::chrono::steady_clock::now() - env.started;
  env.initialized = true;
  env.wake.wait(lock, [&] {
    return env.exited || env.retired || shutting_down_ || (env.current && !env.delivered);
  });
  if (!env.current || env.delivered || env.retired || shutting_down_) {
    return ReplyError(res, 500, "The execution environment is shutting down", "Runtime.Shutdown");
  }
  Invocation& inv = *env.current;
  env.delivered = true;
  inv.cold = !env.served_one;
  env.served_one = true;
  inv.handed_out = std::chrono::steady_clock::now();
  env.peak_mb = std::max(env.peak_mb, PeakMemoryMb(env.pid));
  base::WriteAll(settings_.stdout_fd, fmt::format("[{}] START RequestId: {} Version: $LATEST\n",
                                                  env.tag, inv.request_id));
  res.status = 200;
  res.headers = {
      {"Content-Type", "application/json"},
      {"Lambda-Runtime-Aws-Request-Id", inv.request_id},
      {"Lambda-Runtime-Deadline-Ms", std::to_string(inv.deadline_ms)},
      {"Lambda-Runtime-Invoked-Function-Arn", settings_.function_arn},
      {"Lambda-Runtime-Trace-Id", inv.trace_id},
  };
  res.body = std::move(inv.event);
}

void FunctionPool::ServeResult(Environment& env, const ServerRequest& req,
                               std::string_view request_id, bool is_error, ServerResponse& res) {
  std::lock_guard lock(mu_);
  if (!env.current || !env.delivered || env.current->request_id != request_id) {
    return ReplyError(res, 400, "Invalid request ID", "InvalidRequestID");
  }
  if (is_error) {
    std::string type = ErrorTypeOf(req);
    CompleteLocked(env, Outcome::kFunctionError, req.body, type);
    return Reply(res, 202, R"({"status":"OK"})");
  }
  // A runtime that fails while streaming its response reports the failure in trailers.
  const std::string* failed = FindField(req.trailers, "Lambda-Runtime-Function-Error-Type");
  if (failed != nullptr && !failed->empty()) {
    std::string document;
    if (const std::string* body = FindField(req.trailers, "Lambda-Runtime-Function-Error-Body")) {
      if (auto decoded = base::Base64Decode(*body)) document = std::move(*decoded);
    }
    if (document.empty()) document = ErrorBody("The response failed part-way", *failed);
    CompleteLocked(env, Outcome::kFunctionError, std::move(document), *failed);
  } else {
    CompleteLocked(env, Outcome::kResponse, req.body, "");
  }
  Reply(res, 202, R"({"status":"OK"})");
}

void FunctionPool::ServeInitError(Environment& env, const ServerRequest& req, ServerResponse& res) {
  std::lock_guard lock(mu_);
  if (env.initialized) {
    return ReplyError(res, 403, "Init errors can only be reported before the first invocation",
                      "InvalidStateTransition");
  }
  env.init_failed = true;
  env.retired = true;
  std::string type = ErrorTypeOf(req);
  Note(fmt::format("{} reported an init error: {}", env.tag, req.body));
  if (env.current) {
    CompleteLocked(env, Outcome::kFunctionError, req.body, "init error " + type);
  } else {
    KillLocked(env, SIGKILL);
  }
  Reply(res, 202, R"({"status":"OK"})");
}

}  // namespace local_gateway
