#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// The prefix found eight bytes at a time must be the one a decoder walking rune by rune finds.
TEST(Utf8, ValidPrefixMatchesTheDecoderAtEveryPosition) {
  auto walked = [](std::string_view s) {
    std::size_t at = 0;
    while (at < s.size()) {
      auto [rune, width] = DecodeUtf8(s.substr(at));
      if (rune == kRuneError && width == 1) break;
      at += width;
    }
    return at;
  };
  const std::string pieces[] = {
      "\xff",         "\xc3\xa9", "\xe2\x82", "\xe2\x82\xac", "\xf0\x9d\x84\x9e",
      "\xed\xa0\x80", "\xc0\xaf", "\x80"};
  for (const std::string& piece : pieces) {
    for (std::size_t offset = 0; offset < 19; ++offset) {
      for (std::size_t after : {0, 3, 9}) {
        std::string s = std::string(offset, 'a') + piece + std::string(after, 'b');
        EXPECT_EQ(ValidUtf8Prefix(s), walked(s)) << offset << " " << after;
      }
    }
  }
  EXPECT_EQ(ValidUtf8Prefix(""), 0u);
  EXPECT_EQ(ValidUtf8Prefix(std::string(1000, 'x')), 1000u);
}

}  // namespace
}  // namespace base
