/*
 * Checks how models::Post and PostView are written as JSON through WriteJson into a
 * base::JsonWriter with HTML escaping on. The cases fix the member order, with the record header's
 * fields first. They also cover the text form of instants with their fraction and offset, string
 * escapes including invalid UTF-8, empty values and arrays, and the error for an offset that has
 * no JSON form.
 */
#include "models/post.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/status_matchers.h"

namespace models {
namespace {

using testing_support::HasErrorMessage;
using testing_support::IsOk;

// Returns whatever was written even if WriteJson fails; the failure shows up as a test failure.
std::string Json(const auto& value) {
  std::string out;
  base::JsonWriter w(out, /*escape_html=*/true);
  base::Status s = WriteJson(w, value);
  EXPECT_THAT(s, IsOk());
  return out;
}

// 2024-03-05T06:07:08 UTC.
constexpr std::int64_t kSeconds = 1709618828;

TEST(PostJson, MembersInOrderWithTheHeaderFlattened) {
  Post post;
  post.ID = 18446744073709551615u;
  post.CreatedAt = base::Instant{kSeconds, 0, 0};
  post.UpdatedAt = base::Instant{kSeconds, 120'000'000, 3600 + 1800};
  post.Title = "a<b&c>d";
  post.Body = "line\n\ttab\u2028\x01\xff";
  EXPECT_EQ(Json(post),
            R"({"ID":18446744073709551615,"CreatedAt":"2024-03-05T06:07:08Z",)"
            R"("UpdatedAt":"2024-03-05T07:37:08.12+01:30","DeletedAt":null,)"
            R"("Title":"a\u003cb\u0026c\u003ed","Body":"line\n\ttab\u2028\u0001\ufffd"})");
}

// The fraction keeps up to nine digits and drops trailing zeros: 1 ns needs all nine, while
// 123,456,000 ns prints .123456. A DeletedAt set, even to the zero instant, prints as a string
// rather than null.
TEST(PostJson, InstantsKeepTheirPrecisionAndZone) {
  const std::pair<base::Instant, std::string> cases[] = {
      {{kSeconds, 1, 0}, "2024-03-05T06:07:08.000000001Z"},
      {{kSeconds, 123'456'000, -5 * 3600}, "2024-03-05T01:07:08.123456-05:00"},
      {{kSeconds, 999'999'999, 0}, "2024-03-05T06:07:08.999999999Z"},
      {{}, "0001-01-01T00:00:00Z"},  // the zero instant
  };
  for (const auto& [t, want] : cases) {
    Post post;
    post.DeletedAt = t;
    std::string json = Json(post);
    EXPECT_NE(json.find("\"DeletedAt\":\"" + want + "\""), std::string::npos) << json;
  }
}

TEST(PostJson, AViewWritesWhatThePostWrites) {
  Post post;
  post.ID = 42;
  post.CreatedAt = base::Instant{kSeconds, 0, 0};
  post.UpdatedAt = base::Instant{kSeconds, 5'000, 3600};
  post.DeletedAt = post.UpdatedAt;
  post.Title = "a \"quoted\" <title>";
  post.Body = "\xff\n";
  PostView view;
  // Copies the record header part of post into the view.
  static_cast<RecordHeader&>(view) = post;
  view.Title = post.Title;
  view.Body = post.Body;
  EXPECT_EQ(Json(view), Json(post));
  EXPECT_EQ(Json(std::vector<PostView>{view, view}), Json(std::vector<Post>{post, post}));
}

TEST(PostJson, EmptyFieldsAreWrittenAndListsAreArrays) {
  Post empty;
  EXPECT_EQ(Json(empty),
            R"({"ID":0,"CreatedAt":"0001-01-01T00:00:00Z","UpdatedAt":"0001-01-01T00:00:00Z",)"
            R"("DeletedAt":null,"Title":"","Body":""})");
  EXPECT_EQ(Json(std::vector<Post>{}), "[]");
  Post a, b;
  a.ID = 1;
  b.ID = 2;
  std::string two = Json(std::vector<Post>{a, b});
  EXPECT_TRUE(two.starts_with(R"([{"ID":1,)")) << two;
  EXPECT_NE(two.find(R"(},{"ID":2,)"), std::string::npos) << two;
}

// An offset of 24 hours exceeds the hour range 0 to 23 of the text form, so writing fails.
TEST(PostJson, InstantWithoutJsonFormFails) {
  Post post;
  post.UpdatedAt = base::Instant{kSeconds, 0, 24 * 3600};
  std::string out;
  base::JsonWriter w(out, true);
  auto s = WriteJson(w, post);
  ASSERT_THAT(s, HasErrorMessage("Time.MarshalJSON: timezone hour outside of range [0,23]"));
}

}  // namespace
}  // namespace models
