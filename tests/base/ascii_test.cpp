#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace base {
namespace {

TEST(Ascii, LowerFoldsOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("Content-TYPE: X@[`{Z"), "content-type: x@[`{z");
  // Bytes above 0x7f (here the UTF-8 of "É") are not letters whatever the locale says.
  EXPECT_EQ(AsciiLower("\xc3\x89\xff"), "\xc3\x89\xff");
}

TEST(Ascii, EqualsIgnoreCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},         {"Transfer-Encoding", "transfer-encoding", true},
      {"UTF8", "utf8", true}, {"chunked", "chunke", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},      {"\xc9", "\xe9", false},  // Latin-1 É and é are not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(StartsWithIgnoreCase("CHARACTER VARYING(20)", "character varying"));
  EXPECT_TRUE(StartsWithIgnoreCase("int", ""));
  EXPECT_FALSE(StartsWithIgnoreCase("in", "int"));
}

TEST(Ascii, HexDigitValue) {
  for (int c = 0; c < 256; ++c) {
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    EXPECT_EQ(HexDigitValue(static_cast<char>(c)), expected) << c;
  }
}

}  // namespace
}  // namespace base
