#include "pg/wire/param_encoding.h"

#include <gtest/gtest.h>

#include "pg/rows.h"
#include "support/status_matchers.h"

namespace pg {
namespace {

using testing_support::HasErrorMessage;
using testing_support::IsOk;

std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

struct Encoded {
  int16_t format;
  std::optional<std::string> bytes;
};

std::vector<Encoded> Encode(std::vector<Value> args, std::vector<uint32_t> oids) {
  EncodedParams out;
  auto status = EncodeParams(args, oids, out);
  EXPECT_THAT(status, IsOk());
  std::vector<Encoded> got;
  for (size_t i = 0; i < out.values.size(); ++i) {
    got.push_back({out.formats[i],
                   out.values[i] ? std::optional<std::string>(*out.values[i]) : std::nullopt});
  }
  return got;
}

TEST(ParamEncodingTest, WhatTheStoreSends) {
  // 2024-03-01 12:34:56.789012999 at +01:00: microseconds since 2000-01-01 UTC, truncated.
  base::Instant t{1709296496, 789012999, 3600};
  auto got =
      Encode({std::string("it's \\ text\xc3\xa9"), t, uint64_t{42}, Null{}, std::string("abc")},
             {oid::kText, oid::kTimestamptz, oid::kInt8, oid::kTimestamptz, oid::kInt8});
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].format, 0);
  EXPECT_EQ(got[0].bytes, "it's \\ text\xc3\xa9");
  EXPECT_EQ(got[1].format, 1);
  EXPECT_EQ(Hex(*got[1].bytes), "0002b5975f49e614");  // 762611696789012
  EXPECT_EQ(got[2].format, 1);
  EXPECT_EQ(Hex(*got[2].bytes), "000000000000002a");
  EXPECT_EQ(got[3].bytes, std::nullopt);
  // The id text is sent as text even for a bigint parameter: the server judges it.
  EXPECT_EQ(got[4].format, 0);
  EXPECT_EQ(got[4].bytes, "abc");
}

TEST(ParamEncodingTest, OtherTypesAndRanges) {
  base::Instant t{946684800, 1000, 3600};  // 2000-01-01 01:00:00.000001 at +01:00
  auto got = Encode({t, int64_t{-2}, int64_t{7}, 1.5, true, Bytes{"\x01"}, int64_t{5}, t},
                    {oid::kTimestamp, oid::kInt4, oid::kInt2, oid::kFloat8, oid::kBool, oid::kBytea,
                     oid::kNumeric, oid::kText});
  EXPECT_EQ(Hex(*got[0].bytes), "00000000d693a401");  // the wall clock: 3600000001 us
  EXPECT_EQ(Hex(*got[1].bytes), "fffffffe");
  EXPECT_EQ(Hex(*got[2].bytes), "0007");
  EXPECT_EQ(Hex(*got[3].bytes), "3ff8000000000000");
  EXPECT_EQ(Hex(*got[4].bytes), "01");
  EXPECT_EQ(got[5].format, 1);
  EXPECT_EQ(got[5].bytes, "\x01");
  EXPECT_EQ(got[6].format, 0);
  EXPECT_EQ(got[6].bytes, "5");
  EXPECT_EQ(got[7].format, 0);
  EXPECT_EQ(got[7].bytes, "2000-01-01 01:00:00.000001+01:00:00");

  EncodedParams out;
  std::vector<Value> too_big = {uint64_t{1} << 63};
  std::vector<uint32_t> int8 = {oid::kInt8};
  EXPECT_FALSE(EncodeParams(too_big, int8, out));
  std::vector<Value> wide = {int64_t{70000}};
  std::vector<uint32_t> int2 = {oid::kInt2};
  auto refused = EncodeParams(wide, int2, out);
  ASSERT_THAT(refused, HasErrorMessage("70000 is out of range for parameter type 21"));
  EXPECT_TRUE(out.values.empty());
}

TEST(ParamEncodingTest, TypesDeclaredWithoutADescription) {
  EXPECT_EQ(ParamOidFor(Value(std::string("7"))), 0u);
  EXPECT_EQ(ParamOidFor(Value(Null{})), 0u);
  EXPECT_EQ(ParamOidFor(Value(uint64_t{7})), oid::kInt8);
  EXPECT_EQ(ParamOidFor(Value(base::Instant{})), oid::kTimestamptz);
  EXPECT_EQ(ParamOidFor(Value(Bytes{})), oid::kBytea);
}

}  // namespace
}  // namespace pg
