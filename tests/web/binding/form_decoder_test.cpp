#include <gtest/gtest.h>

#include "bind_cases.h"

namespace web::binding {
namespace {

using testing::BindCase;

TEST(FormDecoder, UrlEncodedBodyThenQuery) {
  testing::ExpectCases(
      "application/x-www-form-urlencoded",
      {
          {"body pairs", "Title=a+b&Body=%C3%A9", true, "a b", "\xc3\xa9", ""},
          {"body value wins over the query", "Title=a", true, "a", "q", "Title=b&Body=q"},
          {"first value wins", "Title=a&Title=b", true, "a", ""},
          {"keys are exact", "title=a&BODY=b", true, "", ""},
          {"pair without =", "Title&Body=b", true, "", "b"},
          {"empty segments skipped", "&&Title=a&", true, "a", ""},
          {"bad escape in the body", "Title=%zz&Body=b", false, "", ""},
          {"semicolon separator", "Title=a;Body=b", false, "", ""},
          {"bad escape in the query", "Title=a", false, "", "", "Body=%4"},
      });
}

// Keys too long to name a field and the values no field takes are checked, not decoded.
TEST(FormDecoder, PairsNoFieldTakesAreStillChecked) {
  std::string long_key(100, 'k');
  testing::ExpectCases(
      "application/x-www-form-urlencoded",
      {
          {"escaped key at the length bound", "%54%69%74%6C%65=a&%42%6f%64%79=b", true, "a", "b"},
          {"escaped key past it", "%54%69%74%6C%65%20=a", true, "", ""},
          {"bad escape in a long key", long_key + "%zz=1&Title=a", false, "", ""},
          {"bad escape in a long key's value", long_key + "=%4&Title=a", false, "", ""},
          {"bad escape in another key's value", "x=%zz&Title=a", false, "", ""},
          {"bad escape in a value no longer taken", "Title=a&Title=%z", false, "", ""},
          {"escape cut at the end", "Title=a&x=%4", false, "", ""},
      });
}

TEST(FormDecoder, MediaTypeIsParsedForTheBody) {
  for (std::string_view ct :
       {"application/x-www-form-urlencoded; charset=utf-8", "APPLICATION/X-WWW-FORM-URLENCODED"}) {
    testing::ExpectCases(ct, {{std::string(ct), "Title=a", true, "a", ""}});
  }
}

TEST(FormDecoder, OtherMediaTypesBindFromTheQueryAlone) {
  std::vector<BindCase> cases = {
      {"query only", R"({"Title":"j"})", true, "x", "", "Title=x"},
  };
  for (std::string_view ct : {"", "text/plain", "Application/JSON", "application/yaml"}) {
    SCOPED_TRACE(ct);
    testing::ExpectCases(ct, cases);
  }
}

TEST(FormDecoder, MalformedContentTypeFails) {
  for (std::string_view ct : {";charset=utf-8", "text/plain; charset", "text/", "a/b c",
                              "text/plain; a=1; a=2", "text/plain; a=\"open"}) {
    testing::ExpectCases(ct, {{std::string(ct), "", false, "", "", "Title=x"}});
  }
  // A trailing semicolon is no fault.
  testing::ExpectCases("text/plain;", {{"trailing ;", "", true, "x", "", "Title=x"}});
}

TEST(FormDecoder, BodyOnlyForPostPutAndWithinTenMiB) {
  testing::TextRecord input;
  auto fields = testing::FieldsOf(input);
  auto get = testing::MakeRequest("application/x-www-form-urlencoded", "Title=a", "", "GET");
  ASSERT_TRUE(DecodeForm(get, fields));
  EXPECT_EQ(input.Title, "");
  ASSERT_TRUE(DecodeForm(
      testing::MakeRequest("application/x-www-form-urlencoded", "Title=a", "", "PUT"), fields));
  EXPECT_EQ(input.Title, "a");

  std::string big = "Title=b&x=" + std::string((10 << 20) - 10, 'y');
  ASSERT_EQ(big.size(), size_t{10 << 20});
  ASSERT_TRUE(DecodeForm(testing::MakeRequest("application/x-www-form-urlencoded", big), fields));
  EXPECT_EQ(input.Title, "b");
  big.push_back('y');
  EXPECT_FALSE(DecodeForm(testing::MakeRequest("application/x-www-form-urlencoded", big), fields));
}

}  // namespace
}  // namespace web::binding
