// The query parameters of the post list: an optional page, given by `limit` (how many posts) and
// `after` (the ID the page starts after). Without either the list is every live post, as always.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace controllers {

inline constexpr std::size_t kMaxPageSize = 1000;

struct ListQuery {
  std::optional<std::uint64_t> after;  // 0 .. 2^63-1, the range of a post ID
  std::optional<std::size_t> limit;    // 1 .. kMaxPageSize
};

// Reads `limit` and `after` from a raw query string (the first of each counts; other parameters
// are ignored). A value that is not a whole number in its range fails with a message for the
// client naming the parameter and the range. Linear in the query's length.
base::Result<ListQuery> ReadListQuery(std::string_view raw_query);

// The Link header value naming the page that follows the one ending at `last_id`: a reference
// relative to the request's own URL, so that it holds behind any stage or prefix.
std::string NextPageLink(std::size_t limit, std::uint64_t last_id);

// The message of the answer to a list that is too large for one response.
inline constexpr std::string_view kListTooLargeMessage =
    "the list of posts is too large for one response: ask for it in pages, ?limit=100 for the "
    "first and ?limit=100&after=<the last ID of a page> for each next one (each full page names "
    "the next in its Link header)";

}  // namespace controllers
