#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "bind_cases.h"

namespace web::binding {
namespace {

TEST(TomlDecoder, Cases) {
  testing::ExpectCases(
      "application/toml",
      {
          {"keys in any letter case", "title = \"a\"\nBODY = 'b'\n", true, "a", "b"},
          {"exact and folded keys apply in order", "Title = \"a\"\ntitle = \"b\"\n", true, "b", ""},
          {"dotted capital I", "\"T\xc4\xb0TLE\" = \"a\"\n", true, "a", ""},
          {"multi-line strings", "title = \"\"\"\nx\ny\"\"\"\nbody = '''z'''\n", true, "x\ny", "z"},
          {"tables ignored", "body = \"b\"\n[t]\ntitle = \"x\"\n", true, "", "b"},
          {"empty body", "", true, "", ""},
          {"comments only", "# nothing\n", true, "", ""},
          // Filling stops at the first error; keys before it keep their values.
          {"non-string value", "title = 5", false, "", ""},
          {"non-string after a field", "title = \"a\"\nbody = 5\n", false, "a", ""},
          {"non-string before a field", "body = 5\ntitle = \"a\"\n", false, "", ""},
          {"table named like a field", "body = \"b\"\n[title]\nx = 1\n", false, "", "b"},
          {"syntax error", "title = \"a\"\nbody = \"b\n", false, "a", ""},
          {"syntax error on the first line", "title = \"a\" body = \"b\"\n", false, "", ""},
          {"key defined twice", "title = \"a\"\ntitle = \"b\"\nbody = \"c\"\n", false, "a", ""},
          {"unterminated array spanning lines", "title = \"a\"\nx = [\n 1,\n 2,\n", false, "a", ""},
          {"error inside an array after a multi-line string",
           "body = \"\"\"\n[not a table]\n\"\"\"\nx = [\n 1,\n oops\n]\ntitle = \"t\"\n", false, "",
           "[not a table]\n"},
          // U+FEFB, where toml++ 3.3 on its own reaches undefined behaviour.
          {"presentation form in a string", "title = \"\xef\xbb\xbb\"\n", true, "\xef\xbb\xbb", ""},
          {"presentation form after a key", "title = \"a\"\nx\xef\xbb\xbb = 1\n", false, "a", ""},
          {"table header without a key", "title = \"a\"\n[:]\n", false, "a", ""},
          {"table defined twice", "body = \"b\"\n[x]\n[x]\n", false, "", "b"},
      });
}

std::string Times(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Nesting is bounded before the parser sees the body (it recurses once per level): a body nested
// deeper fails where it does, like a syntax error there, with the statements before it bound.
TEST(TomlDecoder, NestingBeyondTheLimitFailsWhereItIs) {
  const std::string title = "title = 'a'\n";
  testing::ExpectCases(
      "application/toml",
      {
          {"dotted key 300,000 deep", title + "x" + Times(".x", 300'000) + " = 1\nbody = 'b'\n",
           false, "a", ""},
          {"table header 300,000 deep", title + "[" + Times("x.", 300'000) + "x]\n", false, "a",
           ""},
          {"array of tables 300,000 deep", title + "[[" + Times("x.", 300'000) + "x]]\n", false,
           "a", ""},
          {"inline tables 300 deep", title + "x = " + Times("{y = ", 300) + "1" + Times("}", 300),
           false, "a", ""},
          {"arrays 300 deep", title + "x = " + Times("[", 300) + Times("]", 300), false, "a", ""},
          {"dotted key inside inline tables", title + "x = {" + Times("a.", 300) + "a = 1}\n",
           false, "a", ""},
          {"header depth adds to the key's",
           title + "[" + Times("h.", 200) + "h]\n" + Times("k.", 100) + "k = 1\n", false, "a", ""},
          // Within the limit, and brackets and dots that build nothing.
          {"dotted key 200 deep", "x" + Times(".x", 199) + " = 1\n" + title, true, "a", ""},
          {"arrays 200 deep", "x = " + Times("[", 200) + Times("]", 200) + "\n" + title, true, "a",
           ""},
          {"brackets in strings and comments",
           "x = \"" + Times("[{.", 1000) + "\"\ny = '''\n" + Times("[", 1000) + "'''\n# " +
               Times("{", 1000) + "\n" + title,
           true, "a", ""},
          {"floats and dates are no keys",
           "x = [" + Times("1.5, 1979-05-27T07:32:00.999Z, ", 1000) + "0]\n" + title, true, "a",
           ""},
      });
}

// The document's nodes are counted before it is parsed: beyond the budget the body fails where it
// passes it.
TEST(TomlDecoder, NodesBeyondTheBudgetFail) {
  std::string keys;
  for (int i = 0; i < 40'000; ++i) keys += "k" + std::to_string(i) + " = 1\n";
  testing::ExpectCases(
      "application/toml",
      {
          {"40,000 keys", "title = 'a'\n" + keys + "body = 'b'\n", false, "a", ""},
          {"title after them", keys + "title = 'a'\n", false, "", ""},
          {"40,000 array elements", "title = 'a'\nx = [" + Times("1,", 40'000) + "1]\n", false, "a",
           ""},
          {"30,000 keys", keys.substr(0, keys.find("k30000 ")) + "title = 'a'\n", true, "a", ""},
      });
}

}  // namespace
}  // namespace web::binding
