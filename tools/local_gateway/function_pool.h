// The Lambda side of the gateway: up to N function processes started on demand, each with a
// Runtime API of its own (as each Lambda execution environment has), each serving one invocation
// at a time; idle ones are reused, crashed and timed-out ones are replaced on demand.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace local_gateway {

struct ServerRequest;
struct ServerResponse;

// Lambda's limits on a synchronous invocation: the event and the response document.
inline constexpr std::size_t kMaxEventBytes = 6291456;
inline constexpr std::size_t kMaxResponseBytes = 6291556;

struct FunctionSettings {
  std::vector<std::string> command;  // argv of the function process
  int max_processes = 4;
  std::chrono::milliseconds timeout{29000};  // 0: no limit (a process held in a debugger)
  // Set for every process on top of the gateway's own environment (AWS_LAMBDA_RUNTIME_API and
  // AWS_LAMBDA_LOG_STREAM_NAME are added per process), and names removed from it.
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> unset_environment;
  std::string function_arn;  // sent as Lambda-Runtime-Invoked-Function-Arn
  std::string log_prefix;    // tags are log_prefix + number, e.g. "fn-" gives "fn-1"
  int memory_size = 128;     // MB, shown in each invocation's REPORT line
  int stdout_fd = 1;         // where the processes' standard output goes
  int stderr_fd = 2;         // where their standard error and the pool's own notes go
};

enum class Outcome {
  kResponse,          // `document` is the function's response document
  kFunctionError,     // the function reported an error (invocation or init); `document` is it
  kCrashed,           // the process ended before answering
  kTimedOut,          // no answer before the deadline; the process was stopped
  kResponseTooLarge,  // the response document exceeded kMaxResponseBytes
  kNotStarted,        // no process could be started (or the pool is stopping)
};

struct InvokeResult {
  Outcome outcome = Outcome::kNotStarted;
  std::string document;
  bool cold = false;   // a process was started for this invocation
  std::string tag;     // the process that served it; empty when none did
  std::string detail;  // for the log: error type, how the process ended, ...
};

class FunctionPool {
 public:
  explicit FunctionPool(FunctionSettings settings);
  ~FunctionPool();  // Shutdown()
  FunctionPool(const FunctionPool&) = delete;
  FunctionPool& operator=(const FunctionPool&) = delete;

  // Runs one invocation on an idle process, a new one if fewer than N run, or the first to become
  // free. Blocks until the outcome is known or the timeout (counted from this call) has passed; a
  // process that has not answered by then is killed. Thread-safe.
  InvokeResult Invoke(std::string request_id, std::string trace_id, std::string event);

  // Stops every process (SIGTERM, then SIGKILL after a second) and waits for them; invocations
  // still running end as kCrashed, later ones as kNotStarted. Idempotent.
  void Shutdown();

 private:
  struct Invocation;
  struct Environment;

  std::shared_ptr<Environment> StartEnvironmentLocked(std::string& error);
  void WatchEnvironment(const std::shared_ptr<Environment>& env, std::shared_ptr<void> hold);
  void CompleteLocked(Environment& env, Outcome outcome, std::string document, std::string detail);
  void CollectFinishedLocked();
  void KillLocked(Environment& env, int sig);
  void Note(const std::string& text);
  void ReportLocked(Environment& env, const Invocation& inv, Outcome outcome);
  bool ExecutableChangedLocked(const Environment& env) const;

  // Runtime API of one environment.
  void ServeRuntimeApi(Environment& env, const ServerRequest& req, ServerResponse& res);
  void ServeNext(Environment& env, ServerResponse& res);
  void ServeResult(Environment& env, const ServerRequest& req, std::string_view request_id,
                   bool is_error, ServerResponse& res);
  void ServeInitError(Environment& env, const ServerRequest& req, ServerResponse& res);

  const FunctionSettings settings_;
  const std::string executable_path_;  // the command's file, watched for a new version
  std::mutex mu_;
  std::condition_variable changed_;  // an environment became free, started or ended
  std::list<std::shared_ptr<Environment>> environments_;
  int next_number_ = 1;
  bool shutting_down_ = false;
};

}  // namespace local_gateway
