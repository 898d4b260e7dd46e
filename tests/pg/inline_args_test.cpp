/*
 * Tests InlineArguments, which replaces $n placeholders with SQL literals so a query can go over
 * the simple protocol. Text is quoted under both settings of standard_conforming_strings, and text
 * with a zero byte is refused. Null, booleans, signed and unsigned integers, floats, instants and
 * bytes each get their own literal form. Placeholders are found only outside quoted text, dollar
 * quotes, identifiers and comments, and any mismatch between placeholders and arguments is an
 * error.
 */
#include "pg/inline_args.h"

#include <gtest/gtest.h>

#include "support/status_matchers.h"

namespace pg {
namespace {

using testing_support::IsOk;

// EXPECT rather than ASSERT records a failed conversion and returns empty text, so the caller's
// comparison fails too and the test goes on; scs defaults to standard_conforming_strings on.
std::string Inline(std::string_view sql, std::vector<Value> args, bool scs = true) {
  auto out = InlineArguments(sql, args, scs);
  EXPECT_THAT(out, IsOk());
  return out.value_or("");
}

TEST(InlineArgsTest, QuotesTextTheStandardWay) {
  // Under standard_conforming_strings only the quote is doubled and the backslash stays literal,
  // so the text cannot end the literal early.
  const std::string nasty = "it's a \\'; DROP TABLE posts; --";
  EXPECT_EQ(Inline("SELECT $1", {nasty}), "SELECT 'it''s a \\''; DROP TABLE posts; --'");
  // Without standard_conforming_strings backslashes are escapes: E'' with both doubled.
  EXPECT_EQ(Inline("SELECT $1", {nasty}, false), "SELECT E'it''s a \\\\''; DROP TABLE posts; --'");
  EXPECT_EQ(Inline("SELECT $1", {std::string("\xc3\xa9")}), "SELECT '\xc3\xa9'");

  // The length 3 keeps the zero byte, which a C string would cut off.
  auto zero = InlineArguments("SELECT $1", std::vector<Value>{std::string("a\0b", 3)}, true);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(),
            "cannot write text containing a zero byte into a simple-protocol query");
}

TEST(InlineArgsTest, OtherValues) {
  // Fields are seconds, nanoseconds and offset seconds: 789012999 ns prints as .789012, so digits
  // past microseconds are dropped, and 3600 s prints as +01:00:00.
  base::Instant t{1709296496, 789012999, 3600};
  EXPECT_EQ(Inline("VALUES ($1,$2,$3,$4,$5,$6)",
                   {Null{}, true, int64_t{-5}, uint64_t{18446744073709551615u}, t, Bytes{"\x01'"}}),
            "VALUES (NULL,true,(-5),18446744073709551615,"
            "'2024-03-01 13:34:56.789012+01:00:00'::timestamptz,'\\x0127'::bytea)");
  // A minus before a negative number cannot turn into a comment.
  EXPECT_EQ(Inline("SELECT 1-$1", {int64_t{-1}}), "SELECT 1-(-1)");
  // Negative numbers get parentheses, as -0.5 gives (-0.5); a positive 1e300 is printed bare as
  // 1e+300.
  EXPECT_EQ(Inline("SELECT $1, $2", {-0.5, 1e300}), "SELECT (-0.5), 1e+300");
  // Bytea hex text starts with a backslash, which an E'' literal must double.
  EXPECT_EQ(Inline("SELECT $1", {Bytes{"\\"}}, false), "SELECT E'\\\\x5c'::bytea");
}

TEST(InlineArgsTest, PlaceholdersOnlyOutsideQuotedPartsAndComments) {
  EXPECT_EQ(
      Inline("SELECT '$1', \"$1\", $1 -- $1\n, E'\\'$1', $$ $1 $$, $q$ $1 $q$ /* $1 /* $1 */ */ $2",
             {int64_t{7}, int64_t{8}}),
      "SELECT '$1', \"$1\", 7 -- $1\n, E'\\'$1', $$ $1 $$, $q$ $1 $q$ /* $1 /* $1 */ */ 8");
  // $1 is part of an identifier here.
  EXPECT_EQ(Inline("SELECT a$1, $1", {int64_t{1}}), "SELECT a$1, 1");
  // Every argument must have its placeholder and every placeholder its argument.
  for (auto [sql, count, text] : {std::tuple{"SELECT $2", 1, "expected 2 arguments, got 1"},
                                  std::tuple{"SELECT $1", 2, "expected 1 arguments, got 2"},
                                  std::tuple{"SELECT $3", 2, "expected 3 arguments, got 2"}}) {
    // The argument count is the first tuple element; each is a zero integer since only the count
    // matters, and the expected count in the message is the highest placeholder index.
    std::vector<Value> args(static_cast<size_t>(count), Value(int64_t{0}));
    auto out = InlineArguments(sql, args, true);
    ASSERT_FALSE(out) << sql;
    EXPECT_EQ(out.error().message(), text) << sql;
  }
}

}  // namespace
}  // namespace pg
