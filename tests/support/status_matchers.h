// gMock matchers for base::Result and base::Status that print the error's kind and message when
// they fail (a bare EXPECT_TRUE(result) prints only "false").
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace base {

// How failed expectations show an error and a result.
inline void PrintTo(const Error& error, std::ostream* os) {
  *os << "error of kind " << error.kind() << ": " << ::testing::PrintToString(error.message());
}

template <typename T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (result.has_value()) {
    if constexpr (std::is_void_v<T>) {
      *os << "ok";
    } else {
      *os << "ok: " << ::testing::PrintToString(*result);
    }
  } else {
    PrintTo(result.error(), os);
  }
}

}  // namespace base

namespace testing_support {
namespace internal {

// Errors of other expected types (a parse failure, an attempt failure) show their message.
template <typename E>
std::string ErrorText(const E& error) {
  if constexpr (requires { error.message(); } && !std::is_same_v<E, base::Error>) {
    return ::testing::PrintToString(error.message());
  } else {
    return ::testing::PrintToString(error);
  }
}

}  // namespace internal

// Matches a Result, Status or other std::expected that holds no error.
MATCHER(IsOk, negation ? "failed" : "succeeded") {
  if (arg.has_value()) return true;
  *result_listener << "which failed with ";
  *result_listener << internal::ErrorText(arg.error());
  return false;
}

namespace internal {

MATCHER_P2(HasErrorMatcher, kind, message_matcher,
           "failed with an error of kind " + std::string(kind) + " whose message " +
               ::testing::DescribeMatcher<const std::string&>(message_matcher, negation)) {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  const base::Error& error = arg.error();
  if (!kind.empty() && error.kind().text() != kind) {
    *result_listener << "which failed with ";
    *result_listener << ::testing::PrintToString(error);
    return false;
  }
  return ::testing::ExplainMatchResult(message_matcher, error.message(), result_listener);
}

}  // namespace internal

// Matches a Result or Status that failed with an error of `kind` whose message matches
// `message_matcher` (a string or any matcher of std::string).
template <typename MessageMatcher>
auto HasError(base::ErrorKind kind, MessageMatcher message_matcher) {
  return internal::HasErrorMatcher(kind.text(),
                                   ::testing::MatcherCast<const std::string&>(message_matcher));
}

// The same for an error of any kind.
template <typename MessageMatcher>
auto HasErrorMessage(MessageMatcher message_matcher) {
  return internal::HasErrorMatcher(std::string_view(),
                                   ::testing::MatcherCast<const std::string&>(message_matcher));
}

}  // namespace testing_support
