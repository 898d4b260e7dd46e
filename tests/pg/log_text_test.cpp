#include "pg/log_text.h"

#include <gtest/gtest.h>

namespace pg {
namespace {

TEST(LogTextTest, EscapesWhatCouldBreakALineOrDriveATerminal) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain 'text' \xc3\xa9 \xe8\xa1\xa8 \\n stays",
       "plain 'text' \xc3\xa9 \xe8\xa1\xa8 \\n stays"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[31mred\x1b[0m\a\x7f", "\\x1b[31mred\\x1b[0m\\x07\\x7f"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      // C1 controls (NEL, CSI) and the Unicode line and paragraph separators.
      {"\xc2\x85\xc2\x9b\xe2\x80\xa8\xe2\x80\xa9", "\\u0085\\u009b\\u2028\\u2029"},
      // Bytes that are not UTF-8, among them a raw 8-bit CSI.
      {"\x9b"
       "2J\xff\xc3",
       "\\x9b2J\\xff\\xc3"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(LogText(in), want) << in;

  std::string kept;
  AppendLogText(kept, "SELECT a\n\t\tFROM t\r\x1b", /*keep_layout=*/true);
  EXPECT_EQ(kept, "SELECT a\n\t\tFROM t\\r\\x1b");
}

}  // namespace
}  // namespace pg
