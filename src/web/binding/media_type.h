// MIME media types and dispositions (RFC 2045 section 5.1, RFC 2183) with RFC 2231 parameter
// continuations and charset-encoded values, as the form decoders read Content-Type and
// Content-Disposition.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace web::binding {

struct MediaType {
  // "type/subtype", or a lone disposition token such as "form-data"; lower case.
  std::string type;
  // Parameter names in lower case, each name once; values as decoded.
  std::vector<std::pair<std::string, std::string>> params;

  // The value of parameter `name` (lower case), or nullptr when absent.
  const std::string* Param(std::string_view name) const;
};

// Parses `text`. Fails on a missing or malformed type, a malformed parameter, or a parameter given
// twice with different values; a trailing ";" is allowed.
base::Result<MediaType> ParseMediaType(std::string_view text);

}  // namespace web::binding
