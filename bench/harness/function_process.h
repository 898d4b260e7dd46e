// One function process under measurement: started as the Lambda service starts a custom runtime
// (its variables, its task root as working directory), watched for CPU time and resident memory,
// and stopped at the end. Its output is read and dropped, as the Lambda service's log collector
// reads it, keeping the last lines for error messages.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace bench {

struct FunctionSetup {
  std::string name;               // "floor", "bootstrap", "node"
  std::vector<std::string> argv;  // argv[0] is a path
  std::string task_root;          // working directory and LAMBDA_TASK_ROOT
  std::string handler;            // _HANDLER
  std::vector<std::pair<std::string, std::string>> environment;  // on top of the Lambda set
};

struct Memory {
  std::int64_t hwm_kib = 0;  // VmHWM: peak resident set
  std::int64_t rss_kib = 0;  // VmRSS: resident set now
};

class FunctionProcess {
 public:
  // Starts the process with AWS_LAMBDA_RUNTIME_API = `runtime_api`.
  static base::Result<std::unique_ptr<FunctionProcess>> Start(const FunctionSetup& setup,
                                                              const std::string& runtime_api);
  ~FunctionProcess();  // Stop()
  FunctionProcess(const FunctionProcess&) = delete;
  FunctionProcess& operator=(const FunctionProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once the process has ended (it is then reaped).
  bool Alive();
  // CPU time of the whole process (every thread, user and system) so far, in nanoseconds.
  base::Result<std::int64_t> CpuNanos() const;
  base::Result<Memory> ReadMemory() const;
  // Kills the process and waits for it and its output. Idempotent.
  void Stop();
  // The last lines the process wrote (standard output and error together).
  std::string OutputTail();

 private:
  FunctionProcess() = default;
  void Drain(int fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = 0;
  std::thread drainer_;
  std::atomic<bool> stop_draining_{false};
  std::mutex mu_;
  std::string tail_;
};

}  // namespace bench
