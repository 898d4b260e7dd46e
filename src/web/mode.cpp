#include "web/mode.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.h"

namespace web {
namespace {

std::atomic<Mode> current_mode{Mode::kDebug};

constexpr std::string_view kDebugTag = "[TRELLIS-debug] ";

}  // namespace

base::Result<Mode> ParseMode(std::string_view value) {
  if (value.empty() || value == "debug") return Mode::kDebug;
  if (value == "release") return Mode::kRelease;
  if (value == "test") return Mode::kTest;
  return base::Fail("trellis mode unknown: \"" + std::string(value) +
                    "\" (available modes: debug release test)");
}

void InitModeFromEnvironment() {
  const char* value = std::getenv(kModeVariable.data());
  auto mode = ParseMode(value ? value : "");
  if (!mode) {
    std::string line = std::string(kModeVariable) + ": " + mode.error().message() + "\n";
    base::WriteAll(STDERR_FILENO, line);
    std::_Exit(2);
  }
  SetMode(*mode);
}

Mode CurrentMode() { return current_mode.load(std::memory_order_relaxed); }

void SetMode(Mode mode) { current_mode.store(mode, std::memory_order_relaxed); }

void DebugOutput::Printf(const char* format, ...) const {
  if (!enabled_) return;
  std::va_list args;
  va_start(args, format);
  std::va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) {
    va_end(args);
    return;
  }
  std::string line(kDebugTag);
  std::size_t at = line.size();
  line.resize(at + static_cast<std::size_t>(n) + 1);
  std::vsnprintf(line.data() + at, static_cast<std::size_t>(n) + 1, format, args);
  va_end(args);
  line.resize(at + static_cast<std::size_t>(n));
  if (n == 0 || line.back() != '\n') line.push_back('\n');
  base::WriteAll(fd_, line);
}

}  // namespace web
