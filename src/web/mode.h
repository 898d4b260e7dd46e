// The router's mode ("debug", "release" or "test"), chosen once per process from TRELLIS_MODE, and
// the debug output that only debug mode writes.
#pragma once

#include <string_view>

#include "base/error.h"

namespace web {

enum class Mode { kDebug, kRelease, kTest };

inline constexpr std::string_view kModeVariable = "TRELLIS_MODE";

// "" -> debug; "debug", "release", "test" (case-sensitive) -> that mode; anything else fails with
// a message naming the value and the accepted ones.
base::Result<Mode> ParseMode(std::string_view value);

// Reads TRELLIS_MODE once; called by main before anything else (so a value that only `.env` sets
// has no effect). An unknown value writes the message to standard error and exits with status 2.
void InitModeFromEnvironment();

// The process's mode: debug until InitModeFromEnvironment or SetMode says otherwise.
Mode CurrentMode();
void SetMode(Mode mode);

// The router's debug output: "[TRELLIS-debug] " + message (+ "\n" when it has none) written with
// one write(2) to `fd`, in debug mode only. Cheap to copy; a disabled one formats nothing.
class DebugOutput {
 public:
  DebugOutput() = default;
  DebugOutput(bool enabled, int fd) : enabled_(enabled), fd_(fd) {}

  bool enabled() const { return enabled_; }
  void Printf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  bool enabled_ = false;
  int fd_ = 1;
};

}  // namespace web
