#include "base/time.h"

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

void AppendDigits(std::string& out, std::int64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

}  // namespace

std::int32_t LocalOffset(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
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

Status AppendRfc3339(std::string& out, const Instant& t) {
  if (t.offset <= -86400 || t.offset >= 86400) {
    return Fail("Time.MarshalJSON: timezone hour outside of range [0,23]");
  }
  CivilTime c = ToCivil(t);
  if (c.year < 0 || c.year > 9999) return Fail("Time.MarshalJSON: year outside of range [0,9999]");
  AppendDigits(out, c.year, 4);
  out.push_back('-');
  AppendDigits(out, c.month, 2);
  out.push_back('-');
  AppendDigits(out, c.day, 2);
  out.push_back('T');
  AppendDigits(out, c.hour, 2);
  out.push_back(':');
  AppendDigits(out, c.minute, 2);
  out.push_back(':');
  AppendDigits(out, c.second, 2);
  if (t.nanos != 0) {
    char frac[9];
    std::int32_t n = t.nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  if (t.offset == 0) {
    out.push_back('Z');
  } else {
    std::int32_t off = t.offset;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    AppendDigits(out, off / 3600, 2);
    out.push_back(':');
    AppendDigits(out, off / 60 % 60, 2);
  }
  return {};
}

}  // namespace base
