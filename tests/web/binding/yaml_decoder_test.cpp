#include <gtest/gtest.h>

#include "bind_cases.h"

namespace web::binding {
namespace {

TEST(YamlDecoder, Cases) {
  testing::ExpectCases(
      "application/x-yaml",
      {
          {"lower-case keys", "title: a\nbody: b\n", true, "a", "b"},
          {"other letter case ignored", "Title: a\nBODY: b\n", true, "", ""},
          {"scalars as written", "title: 0x10\nbody: yes\n", true, "0x10", "yes"},
          {"number", "title: 12", true, "12", ""},
          {"quoting and block scalars", "title: \"a\\tb\"\nbody: |\n  l1\n  l2\nx: 1\n", true,
           "a\tb", "l1\nl2\n"},
          {"flow mapping", "{title: 'it''s', body: \"\"}", true, "it's", ""},
          {"null leaves the field", "title: ~\nbody: null\n", true, "", ""},
          {"tagged null text is text", "title: !!str null\nbody: 'null'\n", true, "null", "null"},
          {"null document", "~", true, "", ""},
          {"empty document", "---\n...\n", true, "", ""},
          {"only the first document", "title: a\n---\ntitle: [\n", true, "a", ""},
          {"alias to a scalar", "x: &v hello\ntitle: *v\n", true, "hello", ""},
          {"alias as key", "x: &k title\n*k : v\n", true, "v", ""},
          // A bad value or a repeated key fails; the other keys still apply.
          {"sequence value", "title: [1]\nbody: b\n", false, "", "b"},
          {"mapping value", "body: b\ntitle: {a: 1}\n", false, "", "b"},
          {"alias to a collection", "x: &s [1, 2]\ntitle: *s\nbody: b\n", false, "", "b"},
          {"repeated key keeps the first", "title: a\nbody: b\ntitle: c\n", false, "a", "b"},
          {"repeated other key", "x: 1\ntitle: a\nx: 2\n", false, "a", ""},
          // Nothing is bound when the document does not parse or is no mapping.
          {"syntax error after the fields", "title: a\nbody: b\nx: [\n", false, "", ""},
          {"unknown alias", "title: a\nbody: *nope\n", false, "", ""},
          {"empty body", "", false, "", ""},
          {"comments only", "# nothing\n", false, "", ""},
          {"scalar document", "just text", false, "", ""},
          {"sequence document", "- title: a\n", false, "", ""},
      });
}

TEST(YamlDecoder, AliasesAreNeverExpanded) {
  // Nine levels of ten-fold aliases: a billion scalars if expanded.
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) doc += (k ? ", " : "") + prev;
    doc += "]\n";
  }
  doc += "title: *a9\nbody: b\n";
  testing::ExpectCases("application/x-yaml", {{"alias bomb", doc, false, "", "b"}});
}

// One anchor of 100 KB aliased 20,000 times, as keys and values: each alias stands for the
// anchor's text without a copy of it.
TEST(YamlDecoder, LargeAnchorsAliasedManyTimes) {
  std::string big(100'000, 'x');
  std::string values = "a: &a " + big + "\n";
  for (int i = 0; i < 20'000; ++i) values += "k" + std::to_string(i) + ": *a\n";
  std::string keys = "k: &k " + big + "\n";
  for (int i = 0; i < 20'000; ++i) keys += "? [*k]\n: *k\n";
  testing::ExpectCases(
      "application/x-yaml",
      {
          {"aliased values", values + "title: *a\n", true, big, ""},
          {"aliased keys", keys + "title: t\n", true, "t", ""},
          {"an aliased key repeated", keys + "*k : 1\n*k : 2\ntitle: t\n", false, "t", ""},
      });
}

// Keys other than the fields are remembered by a hash; keys sharing one are compared by their text.
TEST(YamlDecoder, RepeatedKeysAmongManyAreFound) {
  std::string many;
  for (int i = 0; i < 100'000; ++i) many += "k" + std::to_string(i) + ": v\n";
  testing::ExpectCases(
      "application/x-yaml",
      {
          {"100,000 keys", many + "title: a\n", true, "a", ""},
          {"one of them repeated far apart", "k77: w\n" + many + "title: a\n", false, "a", ""},
          {"repeated by an alias", "x: &k k5\n" + many.substr(0, 200) + "*k : 1\ntitle: a\n", false,
           "a", ""},
          {"the same text in other styles", "'k1': 1\n\"k2\": 2\nk1: 3\nbody: b\n", false, "", "b"},
          {"texts that differ", "'1': a\n'01': b\n\"1.0\": c\ntitle: a\n", true, "a", ""},
      });
}

TEST(YamlDecoder, AnchorsBeyondTheLimitFail) {
  std::string doc = "title: a\nx:\n";
  for (int i = 0; i <= 1 << 16; ++i) doc += "- &a" + std::to_string(i) + " v\n";
  testing::ExpectCases("application/x-yaml", {{"65,537 anchors", doc, false, "", ""}});
}

TEST(YamlDecoder, NestingBeyond64LevelsFails) {
  auto nested = [](size_t levels) {
    return "x: " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "\ntitle: a\n";
  };
  testing::ExpectCases("application/x-yaml",
                       {
                           {"64 levels", nested(64), true, "a", ""},
                           {"65 levels", nested(65), false, "", ""},
                           {"10,001 levels", std::string(10'001, '['), false, "", ""},
                       });
}

}  // namespace
}  // namespace web::binding
