#include <gtest/gtest.h>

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

}  // namespace
}  // namespace web::binding
