#include <gtest/gtest.h>

#include "base/json_pull.h"
#include "base/small_stack_thread.h"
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
          // A syntax error anywhere wins over a member of the wrong type and binds nothing.
          {"syntax error after a wrong type", R"({"Title":5,"Body":"b",})", false, "", ""},
          {"syntax error inside a skipped member", R"({"Body":"b","x":[1,}])", false, "", ""},
          {"cut short after the fields", R"({"Title":"a","Body":"b","x":[)", false, "", ""},
          {"array after an error", R"([1,2,x])", false, "", ""},
      });
}

TEST(JsonDecoder, NestingBoundHoldsWithoutUsingTheStack) {
  // Members nested at the reader's bound bind; one level more is a syntax error. On a stack of
  // 64 KiB: any recursion per level would overflow it.
  auto body = [](std::size_t depth) {
    return R"({"Title":"t","x":)" + std::string(depth - 1, '[') + "0" +
           std::string(depth - 1, ']') + R"(,"Body":"b"})";
  };
  std::vector<std::string> outcomes;
  ASSERT_TRUE(testing_support::RunOnSmallStack(64 * 1024, [&] {
    for (std::size_t depth : {base::kMaxJsonDepth, base::kMaxJsonDepth + 1}) {
      testing::TextRecord input;
      auto fields = testing::FieldsOf(input);
      auto status = DecodeJson(testing::MakeRequest("application/json", body(depth)), fields);
      outcomes.push_back((status ? std::string("ok") : status.error().message()) + " " +
                         input.Title + input.Body);
    }
  }));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok tb", "exceeded max depth "}));
}

}  // namespace
}  // namespace web::binding
