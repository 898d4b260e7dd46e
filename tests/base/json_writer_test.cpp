#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "base/utf8.h"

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
  w.StringMember("e", "x\"<");
  w.PlainMember("f", "1");
  w.PlainStringMember("g", "z");
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[-1,18446744073709551615,{}],"b":null,"c":false,"d":{"x":1},)"
                 R"("e":"x\"\u003c","f":1,"g":"z"})");
}

// Strings that exercise every escape, placed at each offset within the scan's four-byte steps.
std::vector<std::string> TrickyStrings() {
  const std::string tokens[] = {
      "\"",           "\\",       "\n",          "\x01",     "\x1f",
      "\x7f",         "<",        ">",           "&",        "\u2028",
      "\u2029",       "\xff",     "\xe2\x82",    "\xc3\xa9", "\xf0\x9d\x84\x9e",
      "\xed\xa0\x80", "\xc0\xaf", "\xe2\x80\xa7"};
  std::vector<std::string> out = {"", "plain ascii text, long enough for several steps"};
  // Offsets past two 16-byte blocks: the scan tests whole blocks, then four bytes, then one.
  for (const std::string& token : tokens) {
    for (int offset = 0; offset < 40; ++offset) {
      out.push_back(std::string(static_cast<std::size_t>(offset), 'a') + token + "bcdefgh" + token);
    }
  }
  return out;
}

TEST(JsonWriter, EscapesAtEveryOffsetAsTheRulesSay) {
  // The rules written out byte by byte, independently of the writer's table-driven scan.
  auto reference = [](std::string_view s, bool html) {
    std::string out = "\"";
    while (!s.empty()) {
      auto [rune, width] = DecodeUtf8(s);
      unsigned char c = static_cast<unsigned char>(s[0]);
      char buf[8];
      if (rune == kRuneError && width == 1) {
        out += "\\ufffd";
      } else if (rune == 0x2028 || rune == 0x2029) {
        out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out.append(s.substr(0, width));
      }
      s.remove_prefix(width);
    }
    return out + "\"";
  };
  for (const std::string& s : TrickyStrings()) {
    for (bool html : {true, false}) {
      std::string out;
      AppendJsonString(out, s, html);
      EXPECT_EQ(out, reference(s, html)) << s << " html=" << html;
    }
  }
}

// The embedded writer must give exactly what writing the JSON and then escaping it as a string's
// contents gives, and say how many bytes the embedding added.
TEST(JsonWriter, EmbeddedOutputIsThePlainOutputEscapedAgain) {
  auto write = [](JsonWriter& w, const std::vector<std::string>& strings) {
    w.BeginObject();
    w.Key("k\"<\u2028");
    w.BeginArray();
    for (const std::string& s : strings) {
      w.BeginObject();
      w.Key("Title");
      w.String(s);
      w.Key("At");
      w.PlainString("2024-03-10T07:00:00.5-04:00");
      w.Key("Raw");
      w.Raw(R"({"q":"a\"b\\c"})");
      w.Key("N");
      w.Uint(18446744073709551615u);
      w.StringMember("Body", s);
      w.PlainMember("Gone", "null");
      w.PlainStringMember("Then", "2024-03-10T07:00:00Z");
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  };
  const std::vector<std::string> strings = TrickyStrings();
  for (bool html : {true, false}) {
    std::string plain;
    JsonWriter p(plain, html);
    write(p, strings);
    std::string twice;
    AppendJsonStringContents(twice, plain);
    std::string embedded = "prefix";
    JsonWriter e(embedded, html, /*embedded=*/true);
    write(e, strings);
    ASSERT_EQ(embedded.substr(6), twice) << "html=" << html;
    EXPECT_EQ(embedded.size() - 6 - e.embedded_added(), plain.size());
    EXPECT_EQ(JsonTextOfEmbedded(twice), plain);
    EXPECT_EQ(p.embedded_added(), 0u);
  }
}

TEST(JsonWriter, SizeLimitIsReportedOnceItIsPassed) {
  std::string out;
  JsonWriter w(out, true);
  w.set_size_limit(10);
  w.String("123456");
  EXPECT_FALSE(w.over_limit());  // 8 bytes
  w.Raw("12");
  EXPECT_FALSE(w.over_limit());  // exactly 10
  w.Raw("3");
  EXPECT_TRUE(w.over_limit());
}

}  // namespace
}  // namespace base
