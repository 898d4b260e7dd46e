#include "support/fake_runtime_api.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <variant>

namespace testing_support {

struct FakeRuntimeApi::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::variant<FakeEvent, int>> queue;
  std::vector<PostedResult> results;
  std::vector<std::map<std::string, std::string>> next_requests;
};

FakeRuntimeApi::FakeRuntimeApi() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->server.Get("/2018-06-01/runtime/invocation/next", [impl](const httplib::Request& req,
                                                                 httplib::Response& res) {
    std::unique_lock lock(impl->mu);
    std::map<std::string, std::string> seen(req.headers.begin(), req.headers.end());
    impl->next_requests.push_back(std::move(seen));
    impl->cv.notify_all();
    if (!impl->cv.wait_for(lock, std::chrono::seconds(30), [&] { return !impl->queue.empty(); })) {
      res.status = 500;
      return;
    }
    auto item = std::move(impl->queue.front());
    impl->queue.pop_front();
    if (std::holds_alternative<int>(item)) {
      res.status = std::get<int>(item);
      return;
    }
    auto& event = std::get<FakeEvent>(item);
    res.status = 200;
    res.set_header("Lambda-Runtime-Aws-Request-Id", event.request_id);
    if (!event.headers.count("Lambda-Runtime-Deadline-Ms")) {
      auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch() + std::chrono::seconds(30));
      res.set_header("Lambda-Runtime-Deadline-Ms", std::to_string(deadline.count()));
    }
    for (const auto& [k, v] : event.headers) {
      if (!v.empty() || k != "Lambda-Runtime-Deadline-Ms") res.set_header(k, v);
    }
    res.set_content(event.payload, "application/json");
  });
  auto record = [impl](bool is_error) {
    return [impl, is_error](const httplib::Request& req, httplib::Response& res) {
      PostedResult r;
      r.request_id = req.matches[1];
      r.is_error = is_error;
      r.body = req.body;
      r.headers = std::map<std::string, std::string>(req.headers.begin(), req.headers.end());
      {
        std::lock_guard lock(impl->mu);
        impl->results.push_back(std::move(r));
      }
      impl->cv.notify_all();
      res.status = 202;
      res.set_content(R"({"status":"OK"})", "application/json");
    };
  };
  impl->server.Post(R"(/2018-06-01/runtime/invocation/([^/]+)/response)", record(false));
  impl->server.Post(R"(/2018-06-01/runtime/invocation/([^/]+)/error)", record(true));
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeRuntimeApi::~FakeRuntimeApi() {
  {
    std::lock_guard lock(impl_->mu);
    for (int i = 0; i < 4; ++i) impl_->queue.push_back(500);
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

std::string FakeRuntimeApi::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void FakeRuntimeApi::Push(FakeEvent event) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->queue.push_back(std::move(event));
  }
  impl_->cv.notify_all();
}

void FakeRuntimeApi::PushStatus(int status) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->queue.push_back(status);
  }
  impl_->cv.notify_all();
}

std::vector<PostedResult> FakeRuntimeApi::WaitForResults(std::size_t count,
                                                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->results.size() >= count; });
  return impl_->results;
}

std::vector<std::map<std::string, std::string>> FakeRuntimeApi::next_requests() {
  std::lock_guard lock(impl_->mu);
  return impl_->next_requests;
}

namespace {
void DrainInto(int fd, std::string& out) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
  }
}
}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::string& working_dir, std::chrono::milliseconds timeout) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool exited = false;
  while (!exited) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    poll(fds, 2, 20);
    DrainInto(out_pipe[0], result.out);
    DrainInto(err_pipe[0], result.err);
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
    } else if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      exited = true;
      status = -1;
    }
  }
  DrainInto(out_pipe[0], result.out);
  DrainInto(err_pipe[0], result.err);
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (status != -1 && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace testing_support
