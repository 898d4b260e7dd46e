// Date and time values on the wire: timestamptz, timestamp and date in their binary form
// (microseconds or days since 2000-01-01) and in the server's ISO text output, and the text form
// used when an instant is written into SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace pg {

// 2000-01-01 00:00:00 UTC in microseconds since the Unix epoch.
inline constexpr int64_t kPostgresEpochUnixMicros = 946'684'800'000'000;

// Microseconds since 2000-01-01 UTC, the nanoseconds truncated (binary timestamptz).
int64_t TimestamptzMicros(const base::Instant& t);
// The instant's wall clock in its own zone as microseconds since 2000-01-01 (binary timestamp).
int64_t TimestampMicros(const base::Instant& t);

// Binary timestamptz into the process's local zone; nullopt for a malformed value or infinity.
std::optional<base::Instant> DecodeTimestamptzBinary(std::string_view raw);
// Binary timestamp: its wall clock as an instant in UTC.
std::optional<base::Instant> DecodeTimestampBinary(std::string_view raw);
// Binary date: midnight UTC of that day.
std::optional<base::Instant> DecodeDateBinary(std::string_view raw);
// ISO text output ("2024-03-01 12:34:56.789012+01", " BC" suffix for early years). With
// `with_zone` the offset is required and the instant is shown in the local zone; without, the
// wall clock is read as UTC.
std::optional<base::Instant> DecodeTimestampText(std::string_view s, bool with_zone);
std::optional<base::Instant> DecodeDateText(std::string_view s);

// "2024-03-01 12:34:56.789012+01:00" (microseconds, truncated, always six digits) in the instant's
// own zone; years before 1 as " BC". Accepted by the server as timestamptz input.
std::string FormatTimestamptz(const base::Instant& t);

}  // namespace pg
