/*
 * Converts between base::Instant and PostgreSQL's date and time forms. Binary values are
 * big-endian counts from 2000-01-01, shifted by kPostgresEpochUnixSeconds; FromPostgresMicros
 * splits them into seconds and nanoseconds. The int64 or int32 extremes stand for the infinities
 * and decode to nullopt. Text is parsed with Scanner and ScanDate, then turned into Unix seconds
 * with timegm. FormatTimestamptz writes the instant's wall clock back out with gmtime_r.
 */
#include "pg/wire/time_codec.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace pg {
namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kPostgresEpochUnixSeconds = kPostgresEpochUnixMicros / kMicrosPerSecond;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Rounds toward negative infinity: FloorDiv(-1, 1000000) is -1 where a / b gives 0.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::optional<int64_t> ReadInt64(std::string_view raw) {
  if (raw.size() != 8) return std::nullopt;
  uint64_t v = 0;
  // Big-endian: the most significant byte comes first.
  for (char c : raw) v = (v << 8) | static_cast<uint8_t>(c);
  return static_cast<int64_t>(v);
}

// Microseconds since 2000-01-01 as seconds and nanoseconds since the Unix epoch; nullopt for the
// infinities.
std::optional<std::pair<int64_t, int32_t>> FromPostgresMicros(int64_t micros) {
  if (micros == std::numeric_limits<int64_t>::max() ||
      micros == std::numeric_limits<int64_t>::min()) {
    return std::nullopt;
  }
  int64_t sec = FloorDiv(micros, kMicrosPerSecond);
  // Example: micros -1 gives sec -1 and nanos (-1 + 1000000) × 1000 = 999999000, so nanos stays in
  // 0..999999999.
  auto nanos = static_cast<int32_t>((micros - sec * kMicrosPerSecond) * 1000);
  return std::pair{sec + kPostgresEpochUnixSeconds, nanos};
}

// Seconds since the Unix epoch of a proleptic Gregorian date and time in UTC.
int64_t UnixSeconds(int64_t year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC and normalizes out-of-range ones, so 24:00:00 rolls into the
  // next day.
  return static_cast<int64_t>(timegm(&tm));
}

// A cursor over the server's ISO date/time output.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return s_.empty(); }
  bool Eat(char c) {
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  bool EatText(std::string_view t) {
    if (!s_.starts_with(t)) return false;
    s_.remove_prefix(t.size());
    return true;
  }
  char Peek() const { return s_.empty() ? '\0' : s_[0]; }
  // Exactly `min`..`max` decimal digits; `count` receives how many were read.
  std::optional<int64_t> Digits(size_t min, size_t max, size_t* count = nullptr) {
    size_t n = 0;
    int64_t v = 0;
    while (n < s_.size() && n < max && s_[n] >= '0' && s_[n] <= '9') v = v * 10 + (s_[n++] - '0');
    if (n < min) return std::nullopt;
    s_.remove_prefix(n);
    if (count != nullptr) *count = n;
    return v;
  }

 private:
  std::string_view s_;
};

struct Date {
  int64_t year;
  int month;
  int day;
};

std::optional<Date> ScanDate(Scanner& in) {
  auto y = in.Digits(4, 9);
  if (!y || !in.Eat('-')) return std::nullopt;
  auto m = in.Digits(2, 2);
  if (!m || !in.Eat('-')) return std::nullopt;
  auto d = in.Digits(2, 2);
  if (!d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  return Date{*y, static_cast<int>(*m), static_cast<int>(*d)};
}

}  // namespace

int64_t TimestamptzMicros(const base::Instant& t) {
  // Example: Unix second 946684800 with 500999 nanos gives 0 × 1000000 + 500 = 500 microseconds.
  return (t.seconds - kPostgresEpochUnixSeconds) * kMicrosPerSecond + t.nanos / 1000;
}

int64_t TimestampMicros(const base::Instant& t) {
  // Adding offset moves to the wall clock of the instant's zone before the epoch shift.
  return (t.seconds + t.offset - kPostgresEpochUnixSeconds) * kMicrosPerSecond + t.nanos / 1000;
}

std::optional<base::Instant> DecodeTimestamptzBinary(std::string_view raw) {
  auto micros = ReadInt64(raw);
  if (!micros) return std::nullopt;
  auto t = FromPostgresMicros(*micros);
  if (!t) return std::nullopt;
  // The offset is base::LocalOffset of the decoded second, so the instant shows in the local zone.
  return base::Instant{t->first, t->second, base::LocalOffset(t->first)};
}

std::optional<base::Instant> DecodeTimestampBinary(std::string_view raw) {
  auto micros = ReadInt64(raw);
  if (!micros) return std::nullopt;
  auto t = FromPostgresMicros(*micros);
  if (!t) return std::nullopt;
  return base::Instant{t->first, t->second, 0};
}

std::optional<base::Instant> DecodeDateBinary(std::string_view raw) {
  if (raw.size() != 4) return std::nullopt;
  uint32_t v = 0;
  for (char c : raw) v = (v << 8) | static_cast<uint8_t>(c);
  auto days = static_cast<int32_t>(v);
  if (days == std::numeric_limits<int32_t>::max() || days == std::numeric_limits<int32_t>::min()) {
    return std::nullopt;
  }
  // The value is days times 86400 seconds from the 2000 epoch, so day -1 is 1999-12-31.
  return base::Instant{kPostgresEpochUnixSeconds + int64_t{days} * 86400, 0, 0};
}

std::optional<base::Instant> DecodeTimestampText(std::string_view s, bool with_zone) {
  Scanner in(s);
  auto date = ScanDate(in);
  if (!date || !in.Eat(' ')) return std::nullopt;
  auto hh = in.Digits(2, 2);
  if (!hh || !in.Eat(':')) return std::nullopt;
  auto mm = in.Digits(2, 2);
  if (!mm || !in.Eat(':')) return std::nullopt;
  auto ss = in.Digits(2, 2);
  // An hh of 24 and an ss of 60 are let through; UnixSeconds normalizes them into the next day or
  // minute.
  if (!ss || *hh > 24 || *mm > 59 || *ss > 60) return std::nullopt;
  int64_t nanos = 0;
  if (in.Eat('.')) {
    size_t n = 0;
    auto frac = in.Digits(1, 9, &n);
    if (!frac) return std::nullopt;
    nanos = *frac;
    // Scales the fraction to nanoseconds: ".789" has n 3 and gives 789000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (with_zone) {
    // The sign is read before Eat consumes it.
    char sign = in.Peek();
    if (!in.Eat('+') && !in.Eat('-')) return std::nullopt;
    auto oh = in.Digits(2, 2);
    if (!oh) return std::nullopt;
    int64_t om = 0, os = 0;
    if (in.Eat(':')) {
      auto m = in.Digits(2, 2);
      if (!m) return std::nullopt;
      om = *m;
      if (in.Eat(':')) {
        auto sec = in.Digits(2, 2);
        if (!sec) return std::nullopt;
        os = *sec;
      }
    }
    // Example: "+05:30" gives 19800 seconds, which are subtracted from the wall clock below to
    // reach UTC.
    offset = (*oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
  }
  int64_t year = date->year;
  // BC years become astronomical: 1 BC is year 0, and 44 BC is year -43.
  if (in.EatText(" BC")) year = 1 - year;
  if (!in.done()) return std::nullopt;
  int64_t unix = UnixSeconds(year, date->month, date->day, static_cast<int>(*hh),
                             static_cast<int>(*mm), static_cast<int>(*ss)) -
                 offset;
  int32_t zone = with_zone ? base::LocalOffset(unix) : 0;
  return base::Instant{unix, static_cast<int32_t>(nanos), zone};
}

std::optional<base::Instant> DecodeDateText(std::string_view s) {
  Scanner in(s);
  auto date = ScanDate(in);
  if (!date) return std::nullopt;
  int64_t year = date->year;
  if (in.EatText(" BC")) year = 1 - year;
  if (!in.done()) return std::nullopt;
  return base::Instant{UnixSeconds(year, date->month, date->day, 0, 0, 0), 0, 0};
}

std::string FormatTimestamptz(const base::Instant& t) {
  auto local = static_cast<std::time_t>(t.seconds + t.offset);
  std::tm tm{};
  gmtime_r(&local, &tm);
  int64_t year = int64_t{tm.tm_year} + 1900;
  // Years 0 and below print as 1 - year with " BC", the inverse of the decoding above.
  bool bc = year <= 0;
  int32_t offset = t.offset;
  char sign = offset < 0 ? '-' : '+';
  // The offset is printed as hh:mm:ss of its absolute value: -19800 gives -05:30:00.
  if (offset < 0) offset = -offset;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}{}{:02}:{:02}:{:02}{}",
                     bc ? 1 - year : year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, t.nanos / 1000, sign, offset / 3600, offset / 60 % 60, offset % 60,
                     bc ? " BC" : "");
}

}  // namespace pg
