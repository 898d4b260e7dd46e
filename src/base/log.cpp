#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace base {
namespace {

std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}
std::atomic<int> log_fd{STDERR_FILENO};

}  // namespace

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing log stream.
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  std::lock_guard lock(LogMutex());
  WriteAll(log_fd.load(), line);
}

void Fatal(std::string_view message) {
  LogLine(message);
  std::_Exit(1);
}

void SetLogFd(int fd) { log_fd.store(fd); }

}  // namespace base
