#include <gtest/gtest.h>

#include "bind_cases.h"

namespace web::binding {
namespace {

TEST(JsonDecoder, Cases) {
  testing::ExpectCases(
      "application/json; charset=utf-8",
      {
          {"names ignore case", R"({"title":"a","BODY":"b"})", true, "a", "b"},
          {"other members ignored", R"({"x":[1,{"y":2}],"Body":"b"})", true, "", "b"},
          {"last matching member wins", R"({"Title":"a","title":"b"})", true, "b", ""},
          {"only the first value is read", R"({"Title":"a"} {"Title":"b"} junk)", true, "a", ""},
          {"escapes and invalid UTF-8", "{\"Title\":\"\\u00e9\\ud800x\xff\"}", true,
           "\xc3\xa9\xef\xbf\xbdx\xef\xbf\xbd", ""},
          {"null member leaves the field", R"({"Title":"a","Title":null})", true, "a", ""},
          {"top-level null binds nothing", "null", true, "", ""},
          // A member of the wrong type fails, the other members still apply.
          {"wrong type", R"({"Title":5,"Body":"b"})", false, "", "b"},
          {"wrong type after a value", R"({"Title":"a","Title":true})", false, "a", ""},
          {"object value", R"({"Body":{"a":"b"},"Title":"t"})", false, "t", ""},
          // Nothing is bound when the value itself is unusable.
          {"empty body", "", false, "", ""},
          {"white space only", " \r\n\t", false, "", ""},
          {"syntax error", R"({"Title":"a",})", false, "", ""},
          {"cut short", R"({"Title":"a","Body":"b")", false, "", ""},
          {"array", R"([{"Title":"a"}])", false, "", ""},
          {"string", R"("Title")", false, "", ""},
          {"number", "5", false, "", ""},
      });
}

}  // namespace
}  // namespace web::binding
