// Instants: a point in time with nanoseconds and the zone offset it is shown in.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace base {

struct Instant {
  // 0001-01-01T00:00:00Z, the zero instant (what an empty time column reads as).
  static constexpr std::int64_t kZeroSeconds = -62135596800;

  std::int64_t seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;               // 0..999'999'999
  std::int32_t offset = 0;              // seconds east of UTC of the zone it is shown in

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  friend bool operator==(const Instant&, const Instant&) = default;

  // The clock, in the process's local zone, with nanoseconds.
  static Instant Now();
  // `unix_micros` in the process's local zone.
  static Instant FromUnixMicrosLocal(std::int64_t unix_micros);
  // Microseconds since the Unix epoch, truncated toward negative infinity.
  std::int64_t UnixMicros() const;
};

// The calendar date and wall-clock time of an instant in the zone it carries (proleptic
// Gregorian calendar).
struct CivilTime {
  std::int64_t year;
  int month, day, hour, minute, second;
};
CivilTime ToCivil(const Instant& t);

// Local zone offset (seconds east of UTC) in force at `unix_seconds`. The zone is read once per
// hour of time asked about and remembered (per thread); thread-safe.
std::int32_t LocalOffset(std::int64_t unix_seconds);

// Forgets the remembered offsets: call after changing TZ (and tzset) within the process.
void ForgetLocalOffsets();

// RFC 3339 with up to nine fractional digits (trailing zeros trimmed, none when zero) and "Z" or
// "+hh:mm". Fails for a year outside 0..9999 or an offset of 24 hours or more.
Status AppendRfc3339(std::string& out, const Instant& t);

// The longest RFC 3339 text: "9999-12-31T23:59:59.999999999+23:59".
inline constexpr std::size_t kMaxRfc3339Length = 35;
// AppendRfc3339 into a fixed buffer; returns the length written.
Result<std::size_t> FormatRfc3339(const Instant& t, char (&out)[kMaxRfc3339Length]);

}  // namespace base
