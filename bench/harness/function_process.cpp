#include "harness/function_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace bench {
namespace {

constexpr std::size_t kTailBytes = 4096;

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// What the Lambda service sets for a custom runtime, plus the function's own variables. Nothing
// else of the harness's environment is passed on, so that every function starts alike.
std::vector<std::string> Environment(const FunctionSetup& setup, const std::string& runtime_api) {
  std::vector<std::string> env = {
      "PATH=" + EnvOr("PATH", "/usr/local/bin:/usr/bin:/bin"),
      "LANG=C.UTF-8",
      "TZ=:UTC",
      "HOME=" + EnvOr("HOME", "/"),
      "AWS_LAMBDA_RUNTIME_API=" + runtime_api,
      "AWS_LAMBDA_FUNCTION_NAME=posts-bench",
      "AWS_LAMBDA_FUNCTION_VERSION=$LATEST",
      "AWS_LAMBDA_FUNCTION_MEMORY_SIZE=128",
      "AWS_LAMBDA_LOG_GROUP_NAME=/aws/lambda/posts-bench",
      "AWS_LAMBDA_LOG_STREAM_NAME=bench",
      "AWS_REGION=us-east-1",
      "AWS_DEFAULT_REGION=us-east-1",
      "LAMBDA_TASK_ROOT=" + setup.task_root,
      "_HANDLER=" + setup.handler,
  };
  for (const auto& [name, value] : setup.environment) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

base::Result<std::unique_ptr<FunctionProcess>> FunctionProcess::Start(
    const FunctionSetup& setup, const std::string& runtime_api) {
  std::vector<std::string> env = Environment(setup, runtime_api);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = setup.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, setup.task_root.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  auto process = std::unique_ptr<FunctionProcess>(new FunctionProcess());
  int rc = posix_spawn(&process->pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return base::Fail(fmt::format("cannot start {}: {}", setup.argv[0], std::strerror(rc)));
  }
  process->drainer_ = std::thread([p = process.get(), fd = out[0]] { p->Drain(fd); });
  return process;
}

FunctionProcess::~FunctionProcess() { Stop(); }

void FunctionProcess::Drain(int fd) {
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (stop_draining_) break;  // the process is gone; a child of it may keep the pipe open
      continue;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    tail_.append(buf, static_cast<std::size_t>(n));
    if (tail_.size() > 2 * kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
  }
  close(fd);
}

bool FunctionProcess::Alive() {
  if (reaped_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    exit_status_ = status;
    return false;
  }
  return true;
}

base::Result<std::int64_t> FunctionProcess::CpuNanos() const {
  clockid_t clock;
  if (int rc = clock_getcpuclockid(pid_, &clock); rc != 0) {
    return base::Fail(fmt::format("no CPU clock for process {}: {}", pid_, std::strerror(rc)));
  }
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) {
    return base::Fail(fmt::format("CPU clock of process {}: {}", pid_, std::strerror(errno)));
  }
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

base::Result<Memory> FunctionProcess::ReadMemory() const {
  std::ifstream in(fmt::format("/proc/{}/status", pid_));
  if (!in) return base::Fail(fmt::format("cannot read /proc/{}/status", pid_));
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    std::int64_t kib = 0;
    fields >> name >> kib;
    if (name == "VmHWM:") m.hwm_kib = kib;
    if (name == "VmRSS:") m.rss_kib = kib;
  }
  if (m.hwm_kib == 0) return base::Fail(fmt::format("no VmHWM in /proc/{}/status", pid_));
  return m;
}

void FunctionProcess::Stop() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    exit_status_ = status;
  }
  stop_draining_ = true;
  if (drainer_.joinable()) drainer_.join();
}

std::string FunctionProcess::OutputTail() {
  std::lock_guard lock(mu_);
  std::string tail = tail_.size() > kTailBytes ? tail_.substr(tail_.size() - kTailBytes) : tail_;
  if (reaped_) {
    if (WIFEXITED(exit_status_)) {
      tail += fmt::format("\n[exit status {}]", WEXITSTATUS(exit_status_));
    } else if (WIFSIGNALED(exit_status_)) {
      tail += fmt::format("\n[ended by signal {}]", WTERMSIG(exit_status_));
    }
  }
  return tail;
}

}  // namespace bench
