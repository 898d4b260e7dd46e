#include "base/stack.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace base {
namespace {

[[gnu::noinline]] void ThrowFromHere() { throw std::runtime_error("boom"); }

TEST(Stack, ThrownStackNamesTheThrowingFunction) {
  try {
    ThrowFromHere();
  } catch (const std::exception&) {
    auto frames = Symbolize(ThrownStack());
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames[0].function.find("ThrowFromHere"), std::string::npos) << frames[0].function;
    EXPECT_NE(frames[0].file.find("stack_test.cpp"), std::string::npos) << frames[0].file;
    EXPECT_EQ(frames[0].line, 10);
  }
}

}  // namespace
}  // namespace base
