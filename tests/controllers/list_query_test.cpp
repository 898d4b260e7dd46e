#include "controllers/list_query.h"

#include <gtest/gtest.h>

namespace controllers {
namespace {

TEST(ListQuery, ReadsLimitAndAfter) {
  struct Case {
    std::string_view query;
    std::optional<std::size_t> limit;
    std::optional<std::uint64_t> after;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"other=1&x", std::nullopt, std::nullopt},
      {"limit=1", 1, std::nullopt},
      {"limit=1000&after=0", 1000, 0},
      {"after=9223372036854775807", std::nullopt, 9223372036854775807u},
      {"%6cimit=007&after=%34%32", 7, 42},           // escaped names and values
      {"limit=5&limit=abc&after=1&after=-1", 5, 1},  // the first of each counts
      {"%zz=1&limit=3", 3, std::nullopt},            // an unreadable name names nothing
  };
  for (const Case& c : cases) {
    auto q = ReadListQuery(c.query);
    ASSERT_TRUE(q.has_value()) << c.query << ": " << q.error().message();
    EXPECT_EQ(q->limit, c.limit) << c.query;
    EXPECT_EQ(q->after, c.after) << c.query;
  }
}

TEST(ListQuery, RefusesValuesOutsideTheirRanges) {
  const std::string_view limits[] = {
      "limit=0",  "limit=1001", "limit=",    "limit",    "limit=-1",
      "limit=+5", "limit=1.0",  "limit=%zz", "limit= 5", "limit=99999999999999999999999"};
  for (std::string_view q : limits) {
    auto r = ReadListQuery(q);
    ASSERT_FALSE(r.has_value()) << q;
    EXPECT_EQ(r.error().message(), "limit must be a whole number from 1 to 1000") << q;
  }
  const std::string_view afters[] = {"after=9223372036854775808", "after=x",
                                     "after=", "limit=2&after=0x10"};
  for (std::string_view q : afters) {
    auto r = ReadListQuery(q);
    ASSERT_FALSE(r.has_value()) << q;
    EXPECT_EQ(r.error().message(),
              "after must be the ID of a post: a whole number from 0 to 9223372036854775807")
        << q;
  }
}

TEST(ListQuery, NextPageLinkIsRelativeToTheRequest) {
  EXPECT_EQ(NextPageLink(100, 4711), "<?limit=100&after=4711>; rel=\"next\"");
}

}  // namespace
}  // namespace controllers
