// Runs build/<preset>/local-gateway for an end-to-end test: starts it on a free port, collects its
// standard output and error, and stops it with SIGINT as a person would with Ctrl-C.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace local_gateway_test {

inline std::string BuildDir() {
  const char* dir = std::getenv("POSTS_BUILD_DIR");
  return dir != nullptr ? dir : ".";
}
inline std::string TestFunction() { return BuildDir() + "/tests/local_gateway/test-function"; }
inline std::string Bootstrap() { return BuildDir() + "/bootstrap"; }

// DB_URL of the PostgreSQL sandbox the e2e fixture started, or "" when none runs.
inline std::string SandboxDbUrl() {
  const char* dir = std::getenv("PG_SANDBOX_DIR");
  std::ifstream in(std::string(dir != nullptr ? dir : "") + "/env");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("DB_URL=", 0) == 0) return line.substr(7);
  }
  return "";
}

// A fresh folder holding the .env file the function reads at cold start.
inline std::string FunctionFolder(const std::string& name, const std::string& env_text) {
  std::string dir = testing_support::ProcessTempDir() + "/" + name;
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/.env") << env_text;
  return dir;
}

// Starts `program` with `args` and extra `env` entries; its output is collected.
class ChildRun {
 public:
  ChildRun(const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& env = {}, const std::string& stdin_text = "",
           const std::string& cwd = "") {
    int out[2], err[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(in, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    if (!stdin_text.empty()) {
      if (::write(in[1], stdin_text.data(), stdin_text.size()) < 0) {
      }
    }
    ::close(in[1]);
    readers_.emplace_back([this, fd = out[0]] { Collect(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Collect(fd, err_); });
  }

  ~ChildRun() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
  }

  pid_t pid() const { return pid_; }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

  // Waits until `ready` holds for (stdout, stderr) or `timeout` passes.
  bool WaitFor(const std::function<bool(const std::string&, const std::string&)>& ready,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ready(out_, err_); });
  }
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor(
        [&](const std::string& o, const std::string&) { return o.find(text) != std::string::npos; },
        timeout);
  }
  bool WaitForErrors(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor(
        [&](const std::string&, const std::string& e) { return e.find(text) != std::string::npos; },
        timeout);
  }

  // Waits for the exit and the end of its output; returns the wait status.
  int Wait() {
    if (!exited_ && pid_ > 0) {
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      exited_ = true;
    }
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
    return status_;
  }

 private:
  void Collect(int fd, std::string& into) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

// local-gateway serving `command` on a free port.
class GatewayProcess {
 public:
  GatewayProcess(std::vector<std::string> options, std::vector<std::string> command,
                 std::vector<std::string> env = {}, const std::string& cwd = "")
      : run_(BuildDir() + "/local-gateway", Args(std::move(options), std::move(command)), env, "",
             cwd) {
    std::regex listening("local-gateway listening on (http://127\\.0\\.0\\.1:([0-9]+))");
    run_.WaitFor([&](const std::string& out, const std::string&) {
      std::smatch m;
      if (!std::regex_search(out, m, listening)) return false;
      url_ = m[1];
      port_ = std::stoi(m[2]);
      return true;
    });
  }
  ~GatewayProcess() { Stop(); }

  const std::string& url() const { return url_; }
  int port() const { return port_; }
  ChildRun& run() { return run_; }
  std::string Out() { return run_.Out(); }
  std::string Err() { return run_.Err(); }

  // Ctrl-C; returns the wait status.
  int Stop() {
    if (!stopped_ && run_.pid() > 0) {
      ::kill(run_.pid(), SIGINT);
      status_ = run_.Wait();
      stopped_ = true;
    }
    return status_;
  }

 private:
  static std::vector<std::string> Args(std::vector<std::string> options,
                                       std::vector<std::string> command) {
    std::vector<std::string> args = {"--port", "0"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

  ChildRun run_;
  std::string url_;
  int port_ = 0;
  bool stopped_ = false;
  int status_ = 0;
};

}  // namespace local_gateway_test
