#include "base/trim.h"

#include <gtest/gtest.h>

#include <string_view>

namespace base {
namespace {

TEST(Trim, SpaceAndBlanks) {
  struct Case {
    std::string_view in, space, blanks;
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", "\n\v\f\r"},
      {"\t a b \t", "a b", "a b"},
      {"\r\nvalue\r\n", "value", "\r\nvalue\r\n"},
      {"x", "x", "x"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0",
       "\xc2\xa0x\xc2\xa0"},  // no-break space is no ASCII space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.space) << c.in;
    EXPECT_EQ(TrimBlanks(c.in), c.blanks) << c.in;
  }
}

}  // namespace
}  // namespace base
