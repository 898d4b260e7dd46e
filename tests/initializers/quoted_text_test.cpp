#include "initializers/quoted_text.h"

#include <gtest/gtest.h>

namespace initializers {
namespace {

TEST(Quoted, EscapesExactlyWhatIsNotPrintable) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"A b~", R"("A b~")"},
      {"\"\\", R"("\"\\")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"é€𝄞", "\"é€𝄞\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},       // U+FFFD itself is printable
      {"\xff", R"("\xff")"},                      // invalid byte
      {"a\xe2\x82", R"("a\xe2\x82")"},            // truncated sequence, byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // encoded surrogate
      {"\xc2\x80", R"("\u0080")"},                // C1 control
      {"\xc2\xa0\xc2\xad", R"("\u00a0\u00ad")"},  // no-break space, soft hyphen
      {"\xe2\x80\xa8\xe3\x80\x80", R"("\u2028\u3000")"},
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // supplementary private use
      {"\xcd\xb8", R"("\u0378")"},              // unassigned
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.text), c.want) << c.want;
}

}  // namespace
}  // namespace initializers
