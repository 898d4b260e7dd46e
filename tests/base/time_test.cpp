#include "base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace base {
namespace {

// Runs with TZ set to `zone` for the test's duration; the remembered offsets are forgotten on the
// way in and out, as the process does after changing its zone.
class ZoneTest : public testing::Test {
 protected:
  void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
    ForgetLocalOffsets();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
    ForgetLocalOffsets();
  }
  static std::int32_t Direct(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm local{};
    localtime_r(&tt, &local);
    return static_cast<std::int32_t>(local.tm_gmtoff);
  }
};

// Offsets around a daylight-saving change, asked for in either direction and with the change on
// an hour of UTC and in the middle of one, are those of the C library for each second.
TEST_F(ZoneTest, OffsetsAcrossDaylightSavingChanges) {
  struct Case {
    const char* zone;
    std::int64_t change;  // the first second of the new offset
  };
  const Case cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", 1710054000},  // 2024-03-10 07:00:00Z: -05:00 -> -04:00
      {"EST5EDT,M3.2.0,M11.1.0", 1730613600},  // 2024-11-03 06:00:00Z: -04:00 -> -05:00
      // A change at 02:15 local standard time (+05:30): 20:45:00Z, inside an hour of UTC.
      {"XST-5:30XDT,M3.2.0/2:15,M11.1.0", 1710017100},
  };
  for (const Case& c : cases) {
    UseZone(c.zone);
    ASSERT_NE(Direct(c.change - 1), Direct(c.change)) << c.zone << " " << c.change;
    std::vector<std::int64_t> times;
    for (std::int64_t d = -7200; d <= 7200; d += 97) times.push_back(c.change + d);
    for (std::int64_t d : {-1, 0, 1}) times.push_back(c.change + d);
    for (int pass = 0; pass < 2; ++pass) {
      for (std::int64_t t : times) EXPECT_EQ(LocalOffset(t), Direct(t)) << c.zone << " " << t;
      ForgetLocalOffsets();
      std::reverse(times.begin(), times.end());
    }
  }
}

TEST_F(ZoneTest, ForgettingFollowsAChangedZone) {
  UseZone("UTC0");
  EXPECT_EQ(LocalOffset(1710054000), 0);
  UseZone("XST-5:30");
  EXPECT_EQ(LocalOffset(1710054000), 19800);
}

TEST(Rfc3339, FixedBufferFormsAtTheLimits) {
  struct Case {
    Instant t;
    std::string want;
  };
  const Case cases[] = {
      {Instant{253402214459, 999999999, 86340}, "9999-12-31T23:59:59.999999999+23:59"},
      {Instant{0, 120000000, -19800}, "1969-12-31T18:30:00.12-05:30"},
      {Instant{0, 0, 0}, "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    char text[kMaxRfc3339Length];
    auto n = FormatRfc3339(c.t, text);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(text, *n), c.want);
  }
}

}  // namespace
}  // namespace base
