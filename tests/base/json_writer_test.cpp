#include "base/json_writer.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct EscapeCase {
  std::string input;
  bool html;
  std::string want;
};

TEST(JsonWriter, StringEscaping) {
  const EscapeCase cases[] = {
      {"a<b&c>d", true, R"("a\u003cb\u0026c\u003ed")"},
      {"a<b&c>d", false, R"("a<b&c>d")"},
      {"q\"b\\", true, R"("q\"b\\")"},
      {"\n\r\t\b\f\x01", true, R"("\n\r\t\u0008\u000c\u0001")"},
      {"x\u2028y\u2029", false, R"("x\u2028y\u2029")"},
      {"\xff", true, R"("\ufffd")"},
      {"\xe2\x82", true, R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"héllo €𝄞", true, "\"héllo €𝄞\""},
      {"", true, R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.input, c.html);
    EXPECT_EQ(out, c.want) << c.input;
  }
}

TEST(JsonWriter, NestingAndSeparators) {
  std::string out;
  JsonWriter w(out, true);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(18446744073709551615u);
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("b");
  w.Null();
  w.Key("c");
  w.Bool(false);
  w.Key("d");
  w.Raw("{\"x\":1}");
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[-1,18446744073709551615,{}],"b":null,"c":false,"d":{"x":1}})");
}

}  // namespace
}  // namespace base
