#include "web/mode.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace web {
namespace {

TEST(Mode, AcceptsOnlyTheThreeExactNames) {
  EXPECT_EQ(ParseMode("").value(), Mode::kDebug);
  EXPECT_EQ(ParseMode("debug").value(), Mode::kDebug);
  EXPECT_EQ(ParseMode("release").value(), Mode::kRelease);
  EXPECT_EQ(ParseMode("test").value(), Mode::kTest);
  auto bad = ParseMode("Release");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "trellis mode unknown: \"Release\" (available modes: debug release test)");
}

TEST(ModeDeathTest, UnknownValueStopsTheProcessWithStatusTwo) {
  setenv("TRELLIS_MODE", "Release", 1);
  EXPECT_EXIT(InitModeFromEnvironment(), ::testing::ExitedWithCode(2),
              "TRELLIS_MODE: trellis mode unknown: \"Release\" \\(available modes: debug release "
              "test\\)\n");
  unsetenv("TRELLIS_MODE");
}

TEST(Mode, EnvironmentSelectsTheMode) {
  setenv("TRELLIS_MODE", "test", 1);
  InitModeFromEnvironment();
  EXPECT_EQ(CurrentMode(), Mode::kTest);
  unsetenv("TRELLIS_MODE");
  InitModeFromEnvironment();
  EXPECT_EQ(CurrentMode(), Mode::kDebug);
}

}  // namespace
}  // namespace web
