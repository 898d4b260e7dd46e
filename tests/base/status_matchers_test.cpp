// The test matchers' own failure reports: they are what a person reads when a test fails.
#include "support/status_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace {

using ::testing::HasSubstr;
using testing_support::HasError;
using testing_support::HasErrorMessage;
using testing_support::IsOk;

base::Status Failed() { return base::Fail("connection refused", "network"); }

template <typename Matcher, typename Value>
std::string Explain(const Matcher& matcher, const Value& value) {
  ::testing::StringMatchResultListener listener;
  ::testing::ExplainMatchResult(matcher, value, &listener);
  return listener.str();
}

TEST(StatusMatchers, IsOkShowsTheErrorsKindAndMessage) {
  EXPECT_THAT(base::Status(), IsOk());
  EXPECT_THAT(base::Result<int>(7), IsOk());
  EXPECT_THAT(Failed(), ::testing::Not(IsOk()));
  EXPECT_EQ(Explain(IsOk(), Failed()),
            "which failed with error of kind network: \"connection refused\"");
  EXPECT_EQ(::testing::PrintToString(base::Result<int>(7)), "ok: 7");
}

TEST(StatusMatchers, HasErrorChecksKindAndMessage) {
  struct Case {
    ::testing::Matcher<base::Status> matcher;
    bool matches;
  } cases[] = {
      {HasError("network", "connection refused"), true},
      {HasError("network", HasSubstr("refused")), true},
      {HasErrorMessage("connection refused"), true},
      {HasError("timeout", "connection refused"), false},
      {HasError("network", "connection reset"), false},
      {HasErrorMessage(HasSubstr("reset")), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.matcher.Matches(Failed()), c.matches)
        << ::testing::DescribeMatcher<base::Status>(c.matcher);
    EXPECT_FALSE(c.matcher.Matches(base::Status())) << "a success is no error";
  }
  EXPECT_EQ(Explain(HasError("timeout", "x"), Failed()),
            "which failed with error of kind network: \"connection refused\"");
  EXPECT_EQ(Explain(HasErrorMessage("x"), base::Status()), "which succeeded");
}

}  // namespace
