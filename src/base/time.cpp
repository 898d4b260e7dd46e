#include "base/time.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace base {
namespace {

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

namespace {

std::int32_t LocalOffsetUncached(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

// Offsets are remembered per hour of UTC: an hour whose first and last second have the same
// offset has that offset throughout, since no zone changes its offset twice within an hour. The
// hour that holds a change is never remembered and asks the C library each time. Each thread keeps
// its own few hours (a list's instants are usually close together); the generation forgets them
// all when the zone changes.
constexpr std::int64_t kHour = 3600;
constexpr std::size_t kRememberedHours = 8;
std::atomic<std::uint32_t> zone_generation{1};

struct RememberedHour {
  std::int64_t hour = 0;
  std::uint32_t generation = 0;  // 0: empty
  std::int32_t offset = 0;
};

}  // namespace

void ForgetLocalOffsets() { zone_generation.fetch_add(1, std::memory_order_relaxed); }

std::int32_t LocalOffset(std::int64_t unix_seconds) {
  thread_local RememberedHour remembered[kRememberedHours];
  if (unix_seconds < INT64_MIN + kHour || unix_seconds > INT64_MAX - kHour) {
    return LocalOffsetUncached(unix_seconds);
  }
  const std::uint32_t generation = zone_generation.load(std::memory_order_relaxed);
  const std::int64_t hour = FloorDiv(unix_seconds, kHour);
  RememberedHour& slot = remembered[static_cast<std::uint64_t>(hour) % kRememberedHours];
  if (slot.generation == generation && slot.hour == hour) return slot.offset;
  const std::int32_t first = LocalOffsetUncached(hour * kHour);
  const std::int32_t last = LocalOffsetUncached(hour * kHour + kHour - 1);
  if (first != last) return LocalOffsetUncached(unix_seconds);
  slot = RememberedHour{hour, generation, first};
  return first;
}

Instant Instant::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Instant{ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec), LocalOffset(ts.tv_sec)};
}

Instant Instant::FromUnixMicrosLocal(std::int64_t unix_micros) {
  std::int64_t sec = FloorDiv(unix_micros, 1'000'000);
  auto nanos = static_cast<std::int32_t>((unix_micros - sec * 1'000'000) * 1000);
  return Instant{sec, nanos, LocalOffset(sec)};
}

std::int64_t Instant::UnixMicros() const { return seconds * 1'000'000 + nanos / 1000; }

CivilTime ToCivil(const Instant& t) {
  std::int64_t local = t.seconds + t.offset;
  std::int64_t days = FloorDiv(local, 86400);
  auto secs = static_cast<int>(local - days * 86400);
  Civil c = CivilFromDays(days);
  return CivilTime{
      c.year,   static_cast<int>(c.month), static_cast<int>(c.day), secs / 3600, secs / 60 % 60,
      secs % 60};
}

namespace {

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* Pair(char* p, unsigned v) {  // v < 100
  std::memcpy(p, kPairs + 2 * v, 2);
  return p + 2;
}

// "YYYY-MM-DD" of a day counted from 1970-01-01, or a year outside 0..9999. The last day asked
// for is remembered per thread: the instants of a list mostly fall on few days.
struct DateText {
  std::int64_t days = INT64_MIN;
  bool in_range = false;
  char text[10] = {};
};

const DateText& DateOf(std::int64_t days) {
  thread_local DateText last;
  if (last.days == days) return last;
  Civil c = CivilFromDays(days);
  last.days = days;
  last.in_range = c.year >= 0 && c.year <= 9999;
  if (last.in_range) {
    auto year = static_cast<unsigned>(c.year);
    char* p = Pair(last.text, year / 100);
    p = Pair(p, year % 100);
    *p++ = '-';
    p = Pair(p, c.month);
    *p++ = '-';
    Pair(p, c.day);
  }
  return last;
}

}  // namespace

Result<std::size_t> FormatRfc3339(const Instant& t, char (&out)[kMaxRfc3339Length]) {
  if (t.offset <= -86400 || t.offset >= 86400) {
    return Fail("Time.MarshalJSON: timezone hour outside of range [0,23]");
  }
  const std::int64_t local = t.seconds + t.offset;
  const std::int64_t days = FloorDiv(local, 86400);
  const DateText& date = DateOf(days);
  if (!date.in_range) return Fail("Time.MarshalJSON: year outside of range [0,9999]");
  const auto secs = static_cast<unsigned>(local - days * 86400);
  char* p = out;
  std::memcpy(p, date.text, 10);
  p += 10;
  *p++ = 'T';
  p = Pair(p, secs / 3600);
  *p++ = ':';
  p = Pair(p, secs / 60 % 60);
  *p++ = ':';
  p = Pair(p, secs % 60);
  if (t.nanos != 0) {
    *p++ = '.';
    auto n = static_cast<unsigned>(t.nanos);
    *p++ = static_cast<char>('0' + n / 100'000'000);
    n %= 100'000'000;
    p = Pair(p, n / 1'000'000);
    p = Pair(p, n / 10'000 % 100);
    p = Pair(p, n / 100 % 100);
    p = Pair(p, n % 100);
    while (p[-1] == '0') --p;
  }
  if (t.offset == 0) {
    *p++ = 'Z';
  } else {
    std::int32_t off = t.offset;
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    p = Pair(p, static_cast<unsigned>(off / 3600));
    *p++ = ':';
    p = Pair(p, static_cast<unsigned>(off / 60 % 60));
  }
  return static_cast<std::size_t>(p - out);
}

Status AppendRfc3339(std::string& out, const Instant& t) {
  char text[kMaxRfc3339Length];
  POSTS_TRY_ASSIGN(std::size_t length, FormatRfc3339(t, text));
  out.append(text, length);
  return {};
}

}  // namespace base
