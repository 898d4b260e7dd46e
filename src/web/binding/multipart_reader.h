// multipart/form-data bodies (RFC 7578 over RFC 2046): the named parts of a form held in memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace web::binding {

struct FormPart {
  std::string name;      // the Content-Disposition "name"
  bool is_file = false;  // a non-empty "filename" was given; its content is not kept
  std::string value;     // the decoded content of a value part
};

// Limits, checked before anything is kept: value bytes in total (the 32 MiB form memory plus the
// 10 MiB allowance for values), parts, and header lines in total.
inline constexpr size_t kMaxFormValueBytes = (32 << 20) + (10 << 20);
inline constexpr size_t kMaxFormParts = 1000;
inline constexpr size_t kMaxFormHeaderLines = 10000;

// Parses `body` with `boundary` up to the closing delimiter and returns its parts with a form name
// (form-data disposition with a name), in order. Fails on a malformed body, a body that ends before
// the closing delimiter, a bad quoted-printable part or an exceeded limit.
base::Result<std::vector<FormPart>> ReadMultipartForm(std::string_view body,
                                                      std::string_view boundary);

}  // namespace web::binding
