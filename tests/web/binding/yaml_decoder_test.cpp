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

TEST(YamlDecoder, DeepNestingFails) {
  std::string deep(10001, '[');
  testing::ExpectCases("application/x-yaml", {{"10001 levels", deep, false, "", ""}});
}

}  // namespace
}  // namespace web::binding
