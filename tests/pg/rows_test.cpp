/*
 * Tests row storage and value decoding. Rows takes column descriptions through SetColumns, then
 * raw values through AppendRow, and At hands back a Cell. A Cell decodes one raw value according
 * to its column's type oid and format, where 1 is binary and 0 is text. Column and CommandTag
 * report declared sizes and affected-row counts. The fixture pins the local zone to +05:30, so
 * decoded instants carry a known offset of 19800 seconds.
 */
#include "pg/rows.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <limits>

#include "base/time.h"
#include "pg/wire/time_codec.h"

namespace pg {
namespace {

// Writes the low `size` bytes of v, most significant first, and drops any higher bytes; for
// example, BigEndian(0xfffe, 2) yields the bytes ff fe, which an int2 column reads as -2.
std::string BigEndian(uint64_t v, int size) {
  std::string out;
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// The views point into `values`, so that vector must outlive the result; a nullopt entry stays
// nullopt and stands for SQL NULL.
std::vector<std::optional<std::string_view>> Values(
    const std::vector<std::optional<std::string>>& values) {
  std::vector<std::optional<std::string_view>> out;
  for (const auto& v : values)
    out.push_back(v ? std::optional<std::string_view>(*v) : std::nullopt);
  return out;
}

// A modifier of -1 means none was declared; the ColumnTest case passes 255 + 4 for a varchar of
// length 255.
Column Col(std::string name, uint32_t type, int16_t format, int32_t modifier = -1) {
  Column c;
  c.name = std::move(name);
  c.type_oid = type;
  c.format = format;
  c.type_modifier = modifier;
  return c;
}

class RowsTest : public ::testing::Test {
 protected:
  // ForgetLocalOffsets runs after tzset so that offset lookups see the new zone; TearDown repeats
  // both steps so later tests do not inherit +05:30.
  void SetUp() override {
    setenv("TZ", "Asia/Kolkata", 1);  // +05:30, no daylight saving
    tzset();
    base::ForgetLocalOffsets();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
    base::ForgetLocalOffsets();
  }
};

TEST_F(RowsTest, RowsKeepValuesNullsAndColumns) {
  Rows rows;
  rows.SetColumns({Col("id", oid::kInt8, 1), Col("title", oid::kText, 0)});
  const std::vector<std::optional<std::string>> first = {BigEndian(7, 8), "hello"};
  const std::vector<std::optional<std::string>> second = {BigEndian(8, 8), std::nullopt};
  ASSERT_TRUE(rows.AppendRow(Values(first)));
  ASSERT_TRUE(rows.AppendRow(Values(second)));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.ColumnIndex("title"), 1u);
  EXPECT_EQ(rows.ColumnIndex("nope"), std::nullopt);
  EXPECT_EQ(rows.At(0, 0).Uint64().value(), 7u);
  EXPECT_EQ(rows.At(0, 1).Text().value(), "hello");
  EXPECT_EQ(rows.At(1, 0).Int64().value(), 8);
  EXPECT_TRUE(rows.At(1, 1).is_null());
  EXPECT_FALSE(rows.At(1, 1).Text().has_value());

  // A row of another width is refused and leaves the rows as they were.
  const std::vector<std::optional<std::string>> narrow = {"x"};
  EXPECT_FALSE(rows.AppendRow(Values(narrow)));
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.At(1, 0).Int64().value(), 8);
}

TEST_F(RowsTest, RowsPastTheValueBoundAreCountedAndDropped) {
  Rows rows;
  // The bound covers the kept rows together, with NULL adding nothing: "abc" and "def" take 6
  // bytes, and the 5 of "ghijk" would bring the total to 11.
  rows.set_max_value_bytes(10);
  rows.SetColumns({Col("a", oid::kText, 0), Col("b", oid::kText, 0)});
  const std::vector<std::optional<std::string>> six = {"abc", "def"};
  const std::vector<std::optional<std::string>> five = {"ghijk", std::nullopt};
  const std::vector<std::optional<std::string>> one = {"l", std::nullopt};
  ASSERT_TRUE(rows.AppendRow(Values(six)));
  ASSERT_TRUE(rows.AppendRow(Values(five)));  // 11 bytes: dropped
  ASSERT_TRUE(rows.AppendRow(Values(one)));   // would fit, but the kept rows stay a prefix
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.dropped(), 2u);
  EXPECT_EQ(rows.At(0, 1).Text().value(), "def");

  // Clearing forgets the dropped rows and keeps the bound.
  rows.Clear();
  rows.SetColumns({Col("a", oid::kText, 0), Col("b", oid::kText, 0)});
  EXPECT_EQ(rows.dropped(), 0u);
  ASSERT_TRUE(rows.AppendRow(Values(five)));
  ASSERT_TRUE(rows.AppendRow(Values(six)));
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.dropped(), 1u);
}

TEST_F(RowsTest, IntegersInBothFormats) {
  struct Case {
    Column column;
    std::string raw;
    std::optional<int64_t> want;
  };
  // Binary integers are signed at their own width, so 0xfffe is -2 as int2 and 0x80000000 is
  // INT32_MIN as int4, while an oid is unsigned and stays 4294967295; text is accepted only when
  // it is integral and fits in int64.
  const Case cases[] = {
      {Col("a", oid::kInt2, 1), BigEndian(0xfffe, 2), -2},
      {Col("a", oid::kInt4, 1), BigEndian(0x80000000, 4), std::numeric_limits<int32_t>::min()},
      {Col("a", oid::kInt8, 1), BigEndian(0x7fffffffffffffff, 8),
       std::numeric_limits<int64_t>::max()},
      {Col("a", oid::kOid, 1), BigEndian(0xffffffff, 4), 4294967295},
      {Col("a", oid::kInt4, 1), BigEndian(1, 8), std::nullopt},  // wrong size
      {Col("a", oid::kText, 1), "12", std::nullopt},             // not an integer type
      {Col("a", oid::kInt8, 0), "-42", -42},
      {Col("a", oid::kNumeric, 0), "1234", 1234},
      {Col("a", oid::kNumeric, 0), "12.5", std::nullopt},
      {Col("a", oid::kInt8, 0), "99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = Cell(c.column, c.raw).Int64();
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.want) << c.raw;
  }
  // Binary all-ones in an int8 column is -1, which Uint64 refuses, while text for an int8 column
  // still parses up to the uint64 maximum.
  EXPECT_FALSE(Cell(Col("a", oid::kInt8, 1), BigEndian(uint64_t(-1), 8)).Uint64().has_value());
  EXPECT_EQ(Cell(Col("a", oid::kInt8, 0), "18446744073709551615").Uint64().value(),
            std::numeric_limits<uint64_t>::max());
}

TEST_F(RowsTest, BoolFloatTextAndBytes) {
  // A binary bool is a single byte; text accepts "f" but not "yes", and a binary false renders as
  // the text "f".
  EXPECT_TRUE(Cell(Col("b", oid::kBool, 1), std::string(1, '\1')).Bool().value());
  EXPECT_FALSE(Cell(Col("b", oid::kBool, 0), "f").Bool().value());
  EXPECT_FALSE(Cell(Col("b", oid::kBool, 0), "yes").Bool().has_value());
  EXPECT_EQ(Cell(Col("b", oid::kBool, 1), std::string(1, '\0')).Text().value(), "f");

  // These are IEEE 754 bit patterns for 1.5 as a double and as a float, the float widened; the 0.1
  // pattern is the nearest double to 0.1 and renders as "0.1".
  EXPECT_EQ(Cell(Col("f", oid::kFloat8, 1), BigEndian(0x3ff8000000000000, 8)).Float64().value(),
            1.5);
  EXPECT_EQ(Cell(Col("f", oid::kFloat4, 1), BigEndian(0x3fc00000, 4)).Float64().value(), 1.5);
  EXPECT_EQ(Cell(Col("f", oid::kFloat8, 1), BigEndian(0x3fb999999999999a, 8)).Text().value(),
            "0.1");
  EXPECT_TRUE(std::isinf(Cell(Col("f", oid::kFloat8, 0), "-Infinity").Float64().value()));
  EXPECT_EQ(Cell(Col("f", oid::kInt4, 1), BigEndian(3, 4)).Float64().value(), 3.0);

  // -5 & 0xffffffff is 0xfffffffb, the int4 bytes of -5; a binary timestamptz has no text form
  // here.
  EXPECT_EQ(Cell(Col("t", oid::kInt4, 1), BigEndian(-5 & 0xffffffff, 4)).Text().value(), "-5");
  EXPECT_EQ(Cell(Col("t", oid::kName, 0), "posts").Text().value(), "posts");
  EXPECT_FALSE(Cell(Col("t", oid::kTimestamptz, 1), BigEndian(0, 8)).Text().has_value());

  EXPECT_EQ(Cell(Col("x", oid::kBytea, 1), std::string("\0\xff", 2)).Bytes().value(),
            std::string("\0\xff", 2));
  // Text bytea is read both in hex form ("\x00ff") and in escape form, where a doubled backslash
  // is one backslash and "\001" is an octal byte; binary bytea renders as hex text.
  EXPECT_EQ(Cell(Col("x", oid::kBytea, 0), "\\x00ff").Bytes().value(), std::string("\0\xff", 2));
  EXPECT_EQ(Cell(Col("x", oid::kBytea, 0), "a\\\\b\\001").Bytes().value(), "a\\b\x01");
  EXPECT_EQ(Cell(Col("x", oid::kBytea, 1), std::string("\x01\xab", 2)).Text().value(), "\\x01ab");
}

TEST_F(RowsTest, InstantsArriveInTheLocalZoneWithMicroseconds) {
  // 2024-03-01 12:34:56.789012 UTC, 762611696789012 us after 2000-01-01.
  const int64_t micros = 762611696789012;
  const int64_t unix = 1709296496;
  // The micros count from 2000-01-01 UTC, which is 946684800 Unix seconds: 946684800 + 762611696 =
  // 1709296496.
  auto t = Cell(Col("t", oid::kTimestamptz, 1), BigEndian(uint64_t(micros), 8)).Instant().value();
  EXPECT_EQ(t.seconds, unix);
  EXPECT_EQ(t.nanos, 789012000);
  EXPECT_EQ(t.offset, 19800);

  // Text with either offset decodes equal to t, since both denote the same moment.
  auto text = Cell(Col("t", oid::kTimestamptz, 0), "2024-03-01 18:04:56.789012+05:30").Instant();
  EXPECT_EQ(text.value(), t);
  EXPECT_EQ(Cell(Col("t", oid::kTimestamptz, 0), "2024-03-01 12:34:56.789012+00").Instant().value(),
            t);

  // timestamp (no zone): its wall clock read as UTC.
  auto wall = Cell(Col("t", oid::kTimestamp, 1), BigEndian(uint64_t(micros), 8)).Instant().value();
  EXPECT_EQ(wall, (base::Instant{unix, 789012000, 0}));
  EXPECT_EQ(Cell(Col("t", oid::kTimestamp, 0), "2024-03-01 12:34:56.789012").Instant().value(),
            wall);
  // A binary date counts days from 2000-01-01, so 1 is 946684800 + 86400; year 1 begins at
  // kZeroSeconds, and with no year 0, the last day of 1 BC lies one day before it.
  EXPECT_EQ(Cell(Col("d", oid::kDate, 1), BigEndian(1, 4)).Instant().value(),
            (base::Instant{946684800 + 86400, 0, 0}));
  EXPECT_EQ(Cell(Col("d", oid::kDate, 0), "0001-01-01").Instant().value().seconds,
            base::Instant::kZeroSeconds);
  EXPECT_EQ(Cell(Col("d", oid::kDate, 0), "0001-12-31 BC").Instant().value().seconds,
            base::Instant::kZeroSeconds - 86400);

  // Infinity and malformed text are errors, not instants.
  EXPECT_FALSE(
      Cell(Col("t", oid::kTimestamptz, 1), BigEndian(0x7fffffffffffffff, 8)).Instant().has_value());
  EXPECT_FALSE(Cell(Col("t", oid::kTimestamptz, 0), "infinity").Instant().has_value());
  // Timestamptz text without an offset is refused, and so is any text column.
  EXPECT_FALSE(Cell(Col("t", oid::kTimestamptz, 0), "2024-03-01 12:34:56").Instant().has_value());
  EXPECT_FALSE(Cell(Col("t", oid::kText, 0), "2024-03-01").Instant().has_value());
}

TEST_F(RowsTest, TimestampEncodingTruncatesToMicroseconds) {
  base::Instant t{1709296496, 789012999, 19800};
  // The count is relative to 2000 and keeps 789012 of the 789012999 ns; TimestampMicros also adds
  // the 19800-second offset, giving the wall clock.
  EXPECT_EQ(TimestamptzMicros(t), 762611696789012);
  EXPECT_EQ(TimestampMicros(t), 762611696789012 + 19800LL * 1000000);
  // Before 2000 the nanoseconds still only lose their sub-microsecond part.
  base::Instant early{946684799, 999999999, 0};
  // The instant lies 1 ns before 2000, which floors to -1 µs rather than rounding toward zero.
  EXPECT_EQ(TimestamptzMicros(early), -1);
  EXPECT_EQ(FormatTimestamptz(t), "2024-03-01 18:04:56.789012+05:30:00");
  EXPECT_EQ(FormatTimestamptz(base::Instant{}), "0001-01-01 00:00:00.000000+00:00:00");
  // One day before kZeroSeconds is 0001-12-31 BC at 00:00 UTC, so at -01:00 it prints as 23:00 on
  // the 30th.
  EXPECT_EQ(FormatTimestamptz(base::Instant{base::Instant::kZeroSeconds - 86400, 0, -3600}),
            "0001-12-30 23:00:00.000000-01:00:00 BC");
}

TEST(ColumnTest, DeclaredSizesAndTags) {
  // Varchar modifiers hold the length plus 4, text reports int64 max, and numeric packs (precision
  // << 16 | scale) + 4, so (10 << 16 | 2) + 4 gives (10, 2).
  EXPECT_EQ(Col("v", oid::kVarchar, 0, 255 + 4).Length(), 255);
  EXPECT_EQ(Col("v", oid::kVarchar, 0).Length(), std::nullopt);
  EXPECT_EQ(Col("t", oid::kText, 0).Length(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Col("i", oid::kInt8, 0).Length(), std::nullopt);
  EXPECT_EQ(Col("n", oid::kNumeric, 0, (10 << 16 | 2) + 4).PrecisionScale(),
            (std::pair<int64_t, int64_t>(10, 2)));
  EXPECT_EQ(Col("n", oid::kNumeric, 0).PrecisionScale(), std::nullopt);

  // The count comes from the tag's trailing number, and a tag with none counts as 0.
  EXPECT_EQ(CommandTag{"INSERT 0 3"}.RowsAffected(), 3);
  EXPECT_EQ(CommandTag{"UPDATE 12"}.RowsAffected(), 12);
  EXPECT_EQ(CommandTag{"SELECT 0"}.RowsAffected(), 0);
  EXPECT_EQ(CommandTag{"CREATE TABLE"}.RowsAffected(), 0);
  EXPECT_EQ(CommandTag{"BEGIN"}.RowsAffected(), 0);
}

}  // namespace
}  // namespace pg
