// The rounding-mode functions that the single-file bootstrap links in place of libm's.
#include <fenv.h>
#include <gtest/gtest.h>

extern "C" int __wrap_fegetround();
extern "C" int __wrap_fesetround(int mode);

namespace {

struct ModeCase {
  int mode;
  const char* name;
};

TEST(FenvShim, SetsTheModeForX87AndSseAlike) {
  for (ModeCase c :
       {ModeCase{FE_DOWNWARD, "downward"}, ModeCase{FE_UPWARD, "upward"},
        ModeCase{FE_TOWARDZERO, "toward zero"}, ModeCase{FE_TONEAREST, "to nearest"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(__wrap_fesetround(c.mode), 0);
    EXPECT_EQ(__wrap_fegetround(), c.mode);
    EXPECT_EQ(fegetround(), c.mode);  // libm reads it back the same
    // SSE arithmetic follows. To nearest, 1/10 rounds up (its binary expansion goes on above the
    // last digit), so each mode gives its own pair of results for 1/10 and -1/10.
    volatile double one = 1.0, ten = 10.0;
    double tenth = one / ten, minus_tenth = -one / ten;
    fesetround(FE_TONEAREST);
    double nearest = 0.1;
    switch (c.mode) {
      case FE_DOWNWARD:
        EXPECT_LT(tenth, nearest);
        EXPECT_EQ(minus_tenth, -nearest);
        break;
      case FE_UPWARD:
        EXPECT_EQ(tenth, nearest);
        EXPECT_GT(minus_tenth, -nearest);
        break;
      case FE_TOWARDZERO:
        EXPECT_LT(tenth, nearest);
        EXPECT_GT(minus_tenth, -nearest);
        break;
      default:
        EXPECT_EQ(tenth, nearest);
        EXPECT_EQ(minus_tenth, -nearest);
    }
  }
}

TEST(FenvShim, RefusesAnUnknownModeAndKeepsTheCurrentOne) {
  ASSERT_EQ(__wrap_fesetround(FE_UPWARD), 0);
  EXPECT_NE(__wrap_fesetround(0x1234), 0);
  EXPECT_EQ(__wrap_fegetround(), FE_UPWARD);
  ASSERT_EQ(__wrap_fesetround(FE_TONEAREST), 0);
}

}  // namespace
