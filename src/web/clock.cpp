#include "web/clock.h"

#include <cstdio>
#include <ctime>

namespace web {
namespace {

void AppendStamp(std::string& out, const base::Instant& t, const char* separator) {
  std::time_t local = static_cast<std::time_t>(t.seconds + t.offset);
  std::tm tm{};
  gmtime_r(&local, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d%s%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n > 0) out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::int64_t Clock::MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void AppendLogStamp(std::string& out, const base::Instant& t) { AppendStamp(out, t, " - "); }

void AppendDateTime(std::string& out, const base::Instant& t) { AppendStamp(out, t, " "); }

}  // namespace web
