#include <gtest/gtest.h>

#include "bind_cases.h"

namespace web::binding {
namespace {

using namespace std::string_literals;

// fixstr
std::string S(std::string_view s) { return static_cast<char>(0xa0 | s.size()) + std::string(s); }

TEST(MsgpackDecoder, Cases) {
  const std::string title = S("Title"), body = S("Body");
  testing::ExpectCases(
      "application/msgpack",
      {
          {"map by exact key", "\x82" + title + S("a") + body + S("b"), true, "a", "b"},
          {"other letter case skipped", "\x82" + S("title") + S("a") + S("BODY") + S("b"), true, "",
           ""},
          {"other keys and values skipped",
           "\x83" + S("x") + "\x81\xa1y\x92\x01\xc0" + "\x01"s + S("z") + title + S("t"), true, "t",
           ""},
          {"bin value", "\x81" + title + "\xc4\x02\x00\xff"s, true, "\x00\xff"s, ""},
          {"byte array, signed encodings too", "\x81" + title + "\x93\x68\xcc\xc8\xd0\x05", true,
           "h\xc8\x05", ""},
          {"nil empties the field", "\x82" + body + S("b") + body + "\xc0", true, "", ""},
          {"top-level nil", "\xc0", true, "", ""},
          {"trailing bytes ignored", "\x81" + title + S("a") + "\xc1\xc1", true, "a", ""},
          // Decoding stops at the first bad value; what was filled before stays.
          {"integer value", "\x82" + body + S("b") + title + "\x05", false, "", "b"},
          {"bad value first", "\x82" + title + "\x05" + body + S("b"), false, "", ""},
          {"map value", "\x81" + title + "\x80", false, "", ""},
          {"byte out of range", "\x81" + title + "\x91\xcd\x01\x00", false, "", ""},
          {"negative byte", "\x81" + title + "\x91\xff", false, "", ""},
          {"nested array in bytes", "\x81" + title + "\x91\x90", false, "", ""},
          {"float and bool", "\x82" + body + "\xc3" + title + "\xca\0\0\0\0"s, false, "", ""},
          {"cut short", "\x82" + body + S("b") + title + "\xa5" + "ab", false, "", "b"},
          {"claimed length beyond the body", "\x81" + title + "\xdb\xff\xff\xff\xff", false, "",
           ""},
          {"invalid code", "\xc1", false, "", ""},
          {"empty body", "", false, "", ""},
          {"top-level string", S("Title"), false, "", ""},
          {"top-level integer", "\x05", false, "", ""},
      });
}

TEST(MsgpackDecoder, ArraysBindByFieldOrder) {
  const std::string array = "\x93" + S("x") + S("y") + "\x05";  // extra elements skipped
  testing::TextRecord create;
  auto create_fields = testing::FieldsOf(create);
  ASSERT_TRUE(DecodeMsgpack(testing::MakeRequest("application/msgpack", array), create_fields));
  EXPECT_EQ(create.Body, "x");
  EXPECT_EQ(create.Title, "y");

  testing::TextRecord update;
  auto update_fields = testing::TitleFirst(update);
  ASSERT_TRUE(
      DecodeMsgpack(testing::MakeRequest("application/msgpack", array, "", "PUT"), update_fields));
  EXPECT_EQ(update.Title, "x");
  EXPECT_EQ(update.Body, "y");
}

TEST(MsgpackDecoder, DeepNestingFails) {
  std::string deep(10001, '\x91');
  testing::ExpectCases("application/x-msgpack", {{"10001 levels", deep, false, "", ""}});
}

}  // namespace
}  // namespace web::binding
