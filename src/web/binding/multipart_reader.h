// multipart/form-data bodies (RFC 7578 over RFC 2046): the named parts of a form held in memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"

namespace web::binding {

struct FormPart {
  std::string name;      // the Content-Disposition "name"
  bool is_file = false;  // a non-empty "filename" was given; its content is not kept
  bool kept = false;     // a value part whose content the caller asked for
  std::string value;     // the decoded content of a kept value part
};

// Limits, checked before anything is kept: value bytes in total (the 32 MiB form memory plus the
// 10 MiB allowance for values), parts, and header lines in total.
inline constexpr size_t kMaxFormValueBytes = (32 << 20) + (10 << 20);
inline constexpr size_t kMaxFormParts = 1000;
inline constexpr size_t kMaxFormHeaderLines = 10000;

// Parses `body` with `boundary` up to the closing delimiter and returns its parts with a form name
// (form-data disposition with a name), in order. The content of a value part is kept only when
// `keep` accepts its name (asked once per value part, in order), so that a form holds no more
// than the values its reader needs. Fails on a malformed body, a body that ends before the closing
// delimiter, a bad quoted-printable part or an exceeded limit.
base::Result<std::vector<FormPart>> ReadMultipartForm(
    std::string_view body, std::string_view boundary,
    base::FunctionRef<bool(std::string_view name)> keep);

}  // namespace web::binding
