// Small text helpers shared by the router's middleware.
#pragma once

#include <string_view>

namespace web {

// `s` without leading and trailing ASCII white space.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace web
