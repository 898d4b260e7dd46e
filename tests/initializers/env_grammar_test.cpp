#include "initializers/env_grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "support/status_matchers.h"

namespace initializers {
namespace {

using testing_support::HasErrorMessage;
using testing_support::IsOk;

using Want = std::variant<EnvMap, std::string>;  // definitions, or the error text

struct Case {
  std::string_view name;
  std::string text;
  Want want;
};

std::string Show(const base::Result<EnvMap>& got) {
  if (!got) return "error: " + got.error().message();
  std::string out;
  for (const auto& [k, v] : *got) out += "[" + k + "]=[" + v + "] ";
  return out;
}

TEST(ParseEnvText, Table) {
  const Case cases[] = {
      {"empty", "", EnvMap{}},
      {"blank lines and comments", "\n \t\n# one\n  # two\n\n#last", EnvMap{}},
      {"comment then definition", "# c\nA=1\n", EnvMap{{"A", "1"}}},
      {"unicode white space before a statement",
       "\xe3\x80\x80\xc2\x85"
       "A=1",
       EnvMap{{"A", "1"}}},
      {"export and a space",
       "export A=1\nexport\tB=2\nexport\xc2\xa0"
       "C=3",
       EnvMap{{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"export then line feed", "export\nA=1",
       R"(unexpected character "\n" in variable name near "export\nA=1")"},
      {"export, spaces, line feed", "export \nA=1",
       R"(unexpected character "\n" in variable name near "\nA=1")"},
      {"export alone at the end", "A=1\nexport  ", "zero length string"},
      {"export as a name", "export=1\nexported=2", EnvMap{{"export", "1"}, {"exported", "2"}}},
      {"colon separator", "A: 1\nB :\t2", EnvMap{{"A", "1"}, {"B", "2"}}},
      {"key bytes", "a.b_c=1\nA B=2\n\xe9\xb2=3\nK\r=4",
       EnvMap{{"a.b_c", "1"}, {"A B", "2"}, {"\xe9\xb2", "3"}, {"K", "4"}}},
      {"key with a bad character", "A-B=1\n",
       R"(unexpected character "-" in variable name near "A-B=1\n")"},
      {"key with a C1 byte", "A\x80=1",
       R"(unexpected character "\u0080" in variable name near "A\x80=1")"},
      {"key with a Latin-1 sign", "A\xd7=1",
       "unexpected character \"\xc3\x97\" in variable name near \"A\\xd7=1\""},
      {"key alone on a line", "A\nB=1",
       R"(unexpected character "\n" in variable name near "A\nB=1")"},
      {"key alone at the end", "A=1\nB", EnvMap{{"A", "1"}, {"", "B"}}},
      {"empty values", "A=\nB=", EnvMap{{"A", ""}, {"B", ""}}},
      {"spaces around an unquoted value", "A= \t x y \t", EnvMap{{"A", "x y"}}},
      {"inline comments", "A=x #c1 #c2\nB=x#y\nC=  #x #y\nD=v\xc2\xa0#c\nE=#",
       EnvMap{{"A", "x #c1"}, {"B", "x#y"}, {"C", "#x"}, {"D", "v"}, {"E", "#"}}},
      {"invalid UTF-8 in an unquoted value", "A=\xff z\xe2\x82",
       EnvMap{{"A", "\xef\xbf\xbd z\xef\xbf\xbd\xef\xbf\xbd"}}},
      {"escapes", R"(A="a\nb\r\tc\"d\\e\$f"
B='a\nb'
C="\\n")",
       EnvMap{{"A", "a\nb\rtc\"d\\e$f"}, {"B", "a\\nb"}, {"C", "\\n"}}},
      {"quoted values span lines", "A=\"one\ntwo\"\nB='x\n\ny'",
       EnvMap{{"A", "one\ntwo"}, {"B", "x\n\ny"}}},
      {"quotes trimmed from both ends", "A=\"x\\\"\"\nB=''\nC=\"\"",
       EnvMap{{"A", "x\\"}, {"B", ""}, {"C", ""}}},
      {"comment after a quoted value", "A='x' # c\nB=\"y\"\t#c", EnvMap{{"A", "x"}, {"B", "y"}}},
      {"text after a quoted value", "A='x' junk\nB=1",
       R"(unexpected character "\n" in variable name near "junk\nB=1")"},
      {"unterminated quote", "A=1\nB=\"abc\r\ndef\nC=2", "unterminated quoted value \"abc"},
      {"unterminated single quote at the end", "A='abc", "unterminated quoted value 'abc"},
      {"expansion forms",
       "A=1\nB=${A}x\nC=$Ax\nD=$A1\nE=\\$A\nF='$A'\nG=$a\nH=$(A)\nI=${A\nJ=$A}\nK=\"${A}\\$A\"\n"
       "L=${}$\nM=\\${A}\nN=$NOPE-",
       EnvMap{{"A", "1"},
              {"B", "1x"},
              {"C", "1x"},
              {"D", ""},
              {"E", "$A"},
              {"F", "$A"},
              {"G", "$a"},
              {"H", "(A)"},
              {"I", "1"},
              {"J", "1"},
              {"K", "1$A"},
              {"L", "${}$"},
              {"M", "${A}"},
              {"N", "-"}}},
      {"expansion sees only earlier definitions", "A=$B\nB=2\nC=$C",
       EnvMap{{"A", ""}, {"B", "2"}, {"C", ""}}},
      {"expanded text is not expanded again", "A=$$B\nB=$A", EnvMap{{"A", "$"}, {"B", "$"}}},
      {"later definition replaces", "A=1\nA=2\nB=$A", EnvMap{{"A", "2"}, {"B", "2"}}},
      {"CRLF line ends", "# c\r\nA=1\r\nB=\"x\r\ny\"\r\nC=2 # c\r\n",
       EnvMap{{"A", "1"}, {"B", "x\ny"}, {"C", "2"}}},
      {"lone carriage return ends a value", "A=1\rB=2\r", EnvMap{{"A", "1"}, {"B", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseEnvText(c.text);
    if (const auto* want = std::get_if<EnvMap>(&c.want)) {
      ASSERT_THAT(got, IsOk()) << Show(got);
      EXPECT_EQ(*got, *want) << Show(got);
    } else {
      ASSERT_FALSE(got.has_value()) << Show(got);
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want));
    }
  }
}

TEST(ParseEnvText, CrlfFileParsesLikeLfFile) {
  const std::string lf = "A=1\nexport B='x\ny'\nC=\"$A\\n\" # c\nD=v #c\n";
  std::string crlf;
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const auto want = ParseEnvText(lf);
  ASSERT_TRUE(want.has_value()) << Show(want);
  EXPECT_EQ(Show(ParseEnvText(crlf)), Show(want));
}

TEST(ParseEnvText, RunawayExpansionFails) {
  // Each line doubles the previous value: 2^30 bytes unless bounded.
  std::string text = "V0=xxxxxxxxxxxxxxxx\n";
  for (int i = 1; i <= 26; ++i) {
    text += "V" + std::to_string(i) + "=$V" + std::to_string(i - 1) + "$V" + std::to_string(i - 1) +
            "\n";
  }
  const auto got = ParseEnvText(text);
  ASSERT_THAT(got, HasErrorMessage("variable expansion exceeds 16777216 bytes"));
}

}  // namespace
}  // namespace initializers
