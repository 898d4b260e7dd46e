#include "base/check.h"

#include <gtest/gtest.h>

namespace {

#ifdef NDEBUG
TEST(Dcheck, ReleaseBuildsDoNotEvaluateTheCondition) {
  int evaluated = 0;
  POSTS_DCHECK(++evaluated == 5);
  EXPECT_EQ(evaluated, 0);
}
#else
TEST(Dcheck, DebugBuildsAbortWithTheLocationAndTheCondition) {
  int evaluated = 0;
  POSTS_DCHECK(++evaluated == 1);
  EXPECT_EQ(evaluated, 1);
  EXPECT_DEATH(POSTS_DCHECK(evaluated + 1 == 3),
               R"(check_test\.cpp:[0-9]+: check failed: evaluated \+ 1 == 3)");
}
#endif

}  // namespace
