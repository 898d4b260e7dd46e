// The clocks the request log and panic recovery read, injectable so that tests can fix them, and
// the local date-time stamps they print.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/time.h"

namespace web {

struct Clock {
  // The wall clock in the process's local zone.
  std::function<base::Instant()> now = base::Instant::Now;
  // A monotonic clock in nanoseconds, for latencies.
  std::function<std::int64_t()> monotonic_nanos = MonotonicNanos;

  static std::int64_t MonotonicNanos();
};

// "YYYY/MM/DD - HH:MM:SS" of `t` in the zone it carries.
void AppendLogStamp(std::string& out, const base::Instant& t);
// "YYYY/MM/DD HH:MM:SS" of `t` in the zone it carries.
void AppendDateTime(std::string& out, const base::Instant& t);

}  // namespace web
