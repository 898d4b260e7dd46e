// Fuzz target for the post list's query parameters: any raw query either reads as a page within
// the ranges (limit 1 to 1000, after an ID up to 2^63-1) or fails with one of the two messages for
// the client; only the first of each parameter counts; and the Link a page names reads back as
// the page it was built from.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "controllers/list_query.h"

namespace {

constexpr std::uint64_t kMaxId = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kLimitMessage = "limit must be a whole number from 1 to 1000";
constexpr std::string_view kAfterMessage =
    "after must be the ID of a post: a whole number from 0 to 9223372036854775807";

void CheckRanges(const base::Result<controllers::ListQuery>& query) {
  if (!query) {
    const std::string& message = query.error().message();
    if (message != kLimitMessage && message != kAfterMessage) __builtin_trap();
    return;
  }
  if (query->limit && (*query->limit < 1 || *query->limit > controllers::kMaxPageSize)) {
    __builtin_trap();
  }
  if (query->after && *query->after > kMaxId) __builtin_trap();
}

// FNV-1a: a value the input chooses, for what the page it names leaves open.
std::uint64_t Hash(std::string_view text) {
  std::uint64_t h = 14695981039346656037u;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211u;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto query = controllers::ReadListQuery(raw);
  CheckRanges(query);

  // Pairs after the query's own change nothing it set (its pairs stay whole: "&" ends each one)
  // and give what it left out.
  const auto extended = controllers::ReadListQuery(std::string(raw) + "&limit=1&after=0");
  CheckRanges(extended);
  if (!query) {
    if (extended || extended.error().message() != query.error().message()) __builtin_trap();
    return 0;
  }
  if (!extended || extended->limit != query->limit.value_or(1) ||
      extended->after != query->after.value_or(0)) {
    __builtin_trap();
  }

  // The next page as a full page names it: its limit and the last ID it holds (the one it
  // started after here, or one the input picks when it gave none).
  const std::uint64_t picked = Hash(raw);
  const std::size_t limit = query->limit.value_or(1 + picked % controllers::kMaxPageSize);
  const std::uint64_t last_id = query->after.value_or(picked & kMaxId);
  const std::string link = controllers::NextPageLink(limit, last_id);
  constexpr std::string_view kOpen = "<?";
  constexpr std::string_view kClose = ">; rel=\"next\"";
  if (!link.starts_with(kOpen) || !link.ends_with(kClose)) __builtin_trap();
  const std::string_view target =
      std::string_view(link).substr(kOpen.size(), link.size() - kOpen.size() - kClose.size());
  const auto next = controllers::ReadListQuery(target);
  if (!next || next->limit != limit || next->after != last_id) __builtin_trap();
  return 0;
}
