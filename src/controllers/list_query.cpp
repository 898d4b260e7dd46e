#include "controllers/list_query.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "base/text.h"

namespace controllers {
namespace {

constexpr std::uint64_t kMaxId = std::numeric_limits<std::int64_t>::max();

// A whole number in [low, high] written with decimal digits alone.
std::optional<std::uint64_t> ReadNumber(std::string_view text, std::uint64_t low,
                                        std::uint64_t high) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

base::Result<ListQuery> ReadListQuery(std::string_view raw_query) {
  std::optional<std::string> limit_text, after_text;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    auto key = base::QueryUnescape(pair.substr(0, eq));
    if (!key) continue;  // a pair whose name cannot be read names neither parameter
    std::optional<std::string>* slot =
        *key == "limit" ? &limit_text : (*key == "after" ? &after_text : nullptr);
    if (slot == nullptr || slot->has_value()) continue;
    auto value = base::QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    *slot = value ? std::move(*value) : std::string("%");  // an unreadable value is invalid
  }
  ListQuery query;
  if (limit_text) {
    auto limit = ReadNumber(*limit_text, 1, kMaxPageSize);
    if (!limit) {
      return base::Fail(fmt::format("limit must be a whole number from 1 to {}", kMaxPageSize));
    }
    query.limit = static_cast<std::size_t>(*limit);
  }
  if (after_text) {
    query.after = ReadNumber(*after_text, 0, kMaxId);
    if (!query.after) {
      return base::Fail(
          fmt::format("after must be the ID of a post: a whole number from 0 to {}", kMaxId));
    }
  }
  return query;
}

std::string NextPageLink(std::size_t limit, std::uint64_t last_id) {
  return fmt::format("<?limit={}&after={}>; rel=\"next\"", limit, last_id);
}

}  // namespace controllers
