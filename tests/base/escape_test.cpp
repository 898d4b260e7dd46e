#include "base/escape.h"

#include <gtest/gtest.h>

#include <string_view>

namespace base {
namespace {

// Each input with its Go %q body and its database-log spelling: the two share every rule but
// backslashes and quotes (escaped only by %q) and \a \b \f \v (named only by %q).
TEST(Escape, QuoteAndLogTextSpellings) {
  struct Case {
    std::string_view in, quoted, log;
  } cases[] = {
      {"plain 'text' \xc3\xa9 \xe8\xa1\xa8", "plain 'text' \xc3\xa9 \xe8\xa1\xa8",
       "plain 'text' \xc3\xa9 \xe8\xa1\xa8"},
      {R"(a "b" \n)", R"(a \"b\" \\n)", R"(a "b" \n)"},
      {"a\nb\rc\td", R"(a\nb\rc\td)", R"(a\nb\rc\td)"},
      {"\a\b\f\v", R"(\a\b\f\v)", R"(\x07\x08\x0c\x0b)"},
      {"\x1b[31mred\x7f", R"(\x1b[31mred\x7f)", R"(\x1b[31mred\x7f)"},
      {std::string_view("nul\0end", 7), R"(nul\x00end)", R"(nul\x00end)"},
      // C1 controls (NEL, CSI) and the Unicode line and paragraph separators.
      {"\xc2\x85\xc2\x9b\xe2\x80\xa8\xe2\x80\xa9", R"(\u0085\u009b\u2028\u2029)",
       R"(\u0085\u009b\u2028\u2029)"},
      // Bytes that are not UTF-8, among them a raw 8-bit CSI and a truncated sequence.
      {"\x9b"
       "2J\xff\xc3",
       R"(\x9b2J\xff\xc3)", R"(\x9b2J\xff\xc3)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), "\"" + std::string(c.quoted) + "\"") << c.in;
    EXPECT_EQ(LogText(c.in), c.log) << c.in;
  }
}

TEST(Escape, LogTextKeepsLayoutOnRequest) {
  std::string kept = "> ";
  AppendLogText(kept, "SELECT a\n\t\tFROM t\r\x1b\v", /*keep_layout=*/true);
  EXPECT_EQ(kept, "> SELECT a\n\t\tFROM t\\r\\x1b\\x0b");
}

}  // namespace
}  // namespace base
