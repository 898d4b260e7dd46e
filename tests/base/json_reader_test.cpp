#include "base/json_reader.h"

#include <gtest/gtest.h>

#include "support/status_matchers.h"

namespace base {
namespace {

using testing_support::IsOk;

TEST(JsonReader, FirstValueOnlyAndConsumed) {
  size_t consumed = 0;
  auto v = ParseJson("  {\"a\":[1,true,null]} trailing garbage", &consumed);
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->type(), JsonValue::Type::kObject);
  EXPECT_EQ(consumed, 21u);
  ASSERT_EQ(v->members().size(), 1u);
  EXPECT_EQ(v->members()[0].second.items()[0].text(), "1");
}

TEST(JsonReader, StringDecodingReplacesBadInput) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"("a\n\t\"\\\/")", "a\n\t\"\\/"},
      {R"("\u00e9\u20ac")", "é€"},
      {R"("\ud834\udd1e")", "𝄞"},
      {R"("\ud834x")", "\xEF\xBF\xBDx"},  // unpaired high surrogate
      {R"("\udd1e")", "\xEF\xBF\xBD"},    // lone low surrogate
      {R"("\ud834\u0041")",
       "\xEF\xBF\xBD"
       "A"},  // high surrogate then non-surrogate
      {"\"\xff\xfe\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xe2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.json);
    ASSERT_THAT(v, IsOk()) << c.json;
    EXPECT_EQ(v->text(), c.want) << c.json;
  }
}

TEST(JsonReader, SyntaxErrors) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1 2]", "invalid character '2' after array element"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"tru", "unexpected end of JSON input"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {std::string(1002, '[') + std::string(1002, ']'), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.json);
    ASSERT_FALSE(v.has_value()) << c.json;
    EXPECT_EQ(v.error().message(), c.want) << c.json;
  }
}

TEST(JsonReader, MatchFieldPrefersExactThenIgnoresCase) {
  constexpr std::string_view names[] = {"path", "Path", "body"};
  EXPECT_EQ(MatchField("Path", names), 1);
  EXPECT_EQ(MatchField("PATH", names), 0);
  EXPECT_EQ(MatchField("BoDy", names), 2);
  EXPECT_EQ(MatchField("other", names), -1);
}

TEST(JsonReader, TypedReads) {
  auto v = ParseJson(R"({"s":"x","n":12,"f":1.5,"null":null,"big":9223372036854775808})");
  ASSERT_THAT(v, IsOk());
  const auto& m = v->members();
  std::string s = "keep";
  EXPECT_TRUE(ReadString(m[3].second, s, "R.null").has_value());
  EXPECT_EQ(s, "keep");
  auto err = ReadString(m[1].second, s, "R.n");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(),
            "json: cannot unmarshal number 12 into field R.n of type string");
  std::int64_t n = 0;
  EXPECT_TRUE(ReadInt64(m[1].second, n, "R.n").has_value());
  EXPECT_EQ(n, 12);
  EXPECT_FALSE(ReadInt64(m[2].second, n, "R.f").has_value());
  EXPECT_FALSE(ReadInt64(m[4].second, n, "R.big").has_value());
}

}  // namespace
}  // namespace base
