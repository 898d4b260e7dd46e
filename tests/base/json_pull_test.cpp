#include "base/json_pull.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/small_stack_thread.h"
#include "support/allocation_counter.h"

namespace base {
namespace {

// `depth` arrays (or objects under key "a") around a zero.
std::string Nested(std::size_t depth, bool objects) {
  std::string open = objects ? "{\"a\":" : "[";
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += "0";
  out.append(depth, objects ? '}' : ']');
  return out;
}

std::string SkipOutcome(std::string_view json) {
  JsonPull reader(json);
  auto skipped = reader.SkipValue();
  if (!skipped) return skipped.error().message();
  return reader.done() ? "ok " + std::to_string(reader.pos()) : "not done";
}

TEST(JsonPull, NestingBoundIsExplicitAndTheSameForTreeAndTokens) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const std::string at_bound = Nested(kMaxJsonDepth, objects);
    const std::string over = Nested(kMaxJsonDepth + 1, objects);
    EXPECT_EQ(SkipOutcome(at_bound), "ok " + std::to_string(at_bound.size()));
    EXPECT_TRUE(ParseJson(at_bound).has_value());
    EXPECT_EQ(SkipOutcome(over), "exceeded max depth");
    ASSERT_FALSE(ParseJson(over).has_value());
    EXPECT_EQ(ParseJson(over).error().message(), "exceeded max depth");
    // The depth is judged before the value is looked at, even when the input ends there.
    EXPECT_EQ(SkipOutcome(over.substr(0, over.find('0') - (objects ? 0 : 1)) + "[["),
              "exceeded max depth");
  }
  // The reader keeps no recursion: a value at the bound is skipped on a 64 KiB stack.
  std::string outcome;
  ASSERT_TRUE(testing_support::RunOnSmallStack(
      32 * 1024, [&] { outcome = SkipOutcome(Nested(kMaxJsonDepth, true)); }));
  EXPECT_TRUE(outcome.starts_with("ok ")) << outcome;
}

// Strings are scanned and decoded sixteen bytes at a time up to the first byte of interest: the
// result must not depend on where that byte falls.
TEST(JsonPull, StringsReadTheSameAtEveryOffset) {
  struct Token {
    std::string raw;
    std::optional<std::string> decoded;  // nullopt: the string is refused
  };
  const Token tokens[] = {
      {"\\n", "\n"},          {"\\\"", "\""},           {"\\u00e9", "\u00e9"},
      {"\u00e9", "\u00e9"},   {"\xff", "\xef\xbf\xbd"}, {"\x01", std::nullopt},
      {"\x1f", std::nullopt}, {"\x7f", "\x7f"},
  };
  const std::string middle = "bcdefghijklmnopqrstu";
  for (const Token& token : tokens) {
    for (std::size_t offset = 0; offset < 40; ++offset) {
      const std::string prefix(offset, 'a');
      const std::string json = "\"" + prefix + token.raw + middle + token.raw + "\"";
      SCOPED_TRACE(json);
      JsonPull reader(json);
      auto token_read = reader.Next();
      if (!token.decoded) {
        EXPECT_FALSE(token_read.has_value());
        continue;
      }
      ASSERT_TRUE(token_read.has_value()) << token_read.error().message();
      EXPECT_EQ(*token_read, JsonToken::kString);
      std::string decoded;
      reader.DecodeString(decoded);
      EXPECT_EQ(decoded, prefix + *token.decoded + middle + *token.decoded);
    }
  }
}

TEST(JsonPull, SyntaxErrorsMatchTheTreeParser) {
  const std::string cases[] = {
      "",
      " ",
      "[1,]",
      "{\"a\"}",
      "{\"a\":1,}",
      "{1:2}",
      "[1 2]",
      "\"\\q\"",
      "\"\\u12x4\"",
      "\"a\x01\"",
      "-",
      "01",
      "1.",
      "1e+",
      "tru",
      "nulx",
      "[\"\\ud800\\u00",
      "{\"a\":[}",
      "[[[]]",
      "{\"a\":1} x",
      "[0,{\"b\":[true,false,null,-1.5e3,\"\\u00e9\"]}]",
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    auto tree = ParseJson(json);
    std::size_t consumed = 0;
    (void)ParseJson(json, &consumed);
    std::string want = tree ? "ok " + std::to_string(consumed) : tree.error().message();
    EXPECT_EQ(SkipOutcome(json), want);
  }
}

TEST(JsonPull, SkippingAllocatesNothingPerValue) {
  std::string zeros = "[0";
  for (int i = 0; i < 1500000; ++i) zeros += ",0";
  zeros += "]";
  const std::string nested =
      "{\"x\":" + Nested(500, false) + ",\"s\":\"" + std::string(100000, 's') + "\\u00e9\"}";
  for (const std::string* json : {&std::as_const(zeros), &nested}) {
    JsonPull reader(*json);
    testing_support::AllocationCounter counter;
    ASSERT_TRUE(reader.SkipValue().has_value());
    // The nesting stack only, grown a few times.
    EXPECT_LE(counter.Stop(), 12u);
  }
}

TEST(JsonPull, KeepLastValuesKeepsFirstPlacesAndLastValues) {
  using Map = std::vector<std::pair<std::string, std::string>>;
  const std::pair<Map, Map> cases[] = {
      {{{"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", "4"}, {"a", "5"}, {"b", "6"}},
       {{"b", "6"}, {"a", "5"}, {"c", "4"}}},
      {{{"x", "1"}, {"y", "2"}}, {{"x", "1"}, {"y", "2"}}},
      {{{"", "1"}, {"", ""}}, {{"", ""}}},
  };
  for (const auto& [in, want] : cases) {
    Map map = in;
    KeepLastValues(map);
    EXPECT_EQ(map, want);
  }
}

}  // namespace
}  // namespace base
