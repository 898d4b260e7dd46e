// Shared body of the request-body decoder fuzz targets: decodes one request into both input
// records and traps when a property every decoder keeps is broken.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http.h"
#include "controllers/post_inputs.h"
#include "web/binding/decoder.h"

namespace binding_fuzz {

// Splits off the text before the first line feed (the whole input when there is none).
inline std::string_view TakeLine(std::string_view& data) {
  std::size_t lf = data.find('\n');
  std::string_view line = data.substr(0, lf);
  data = lf == std::string_view::npos ? std::string_view() : data.substr(lf + 1);
  return line;
}

// Deep nesting takes a few bytes of input this way: an input that starts with "\xFF\xFE", a repeat
// count byte n and a unit length byte m is read as its next m bytes repeated n * 1024 times (but
// within 1 MiB in all), then the rest as it is. Any other input is the body itself.
inline std::string ExpandRepeats(std::string_view data) {
  if (data.size() < 4 || !data.starts_with("\xFF\xFE")) return std::string(data);
  std::size_t count = static_cast<unsigned char>(data[2]) * std::size_t{1024};
  std::string_view unit = data.substr(4, static_cast<unsigned char>(data[3]));
  std::string_view rest = data.substr(4 + unit.size());
  if (!unit.empty()) count = std::min(count, (std::size_t{1} << 20) / unit.size());
  std::string out;
  out.reserve(unit.size() * count + rest.size());
  for (std::size_t i = 0; i < count; ++i) out += unit;
  out += rest;
  return out;
}

inline base::HttpRequest MakeRequest(std::string method, std::string_view content_type,
                                     std::string_view body, std::string_view query = "") {
  base::HttpRequest r;
  r.method = std::move(method);
  if (!content_type.empty()) base::AddHeader(r.header, "Content-Type", std::string(content_type));
  r.body = body;
  r.content_length = static_cast<std::int64_t>(body.size());
  r.url.path = "/api/v1/posts/";
  r.url.raw_query = query;
  return r;
}

// Decodes `request` into both records. No field ever holds more than three bytes per input byte
// (the JSON reader's U+FFFD for one bad byte is the largest growth), so no input can make a
// decoder expand anything. When decoding succeeds, both records agree: by name for every format
// but MessagePack arrays, whose positions follow each record's field order (`positional`).
// Both records meet the same values in the same order, so they succeed or fail alike.
inline void Check(const base::HttpRequest& request,
                  web::binding::Decoder decode = web::binding::DecodeBody,
                  bool positional = false) {
  controllers::CreatePostInput create;
  controllers::UpdatePostInput update;
  auto create_fields = controllers::FieldsOf(create);
  auto update_fields = controllers::FieldsOf(update);
  base::Status a = decode(request, create_fields);
  base::Status b = decode(request, update_fields);
  std::size_t limit = 3 * (request.body.size() + request.url.raw_query.size());
  for (const std::string* s : {&create.Title, &create.Body, &update.Title, &update.Body}) {
    if (s->size() > limit) __builtin_trap();
  }
  if (a.has_value() != b.has_value()) __builtin_trap();
  if (!a || !b) return;
  if (positional) {
    if (create.Body != update.Title || create.Title != update.Body) __builtin_trap();
  } else if (create.Title != update.Title || create.Body != update.Body) {
    __builtin_trap();
  }
}

}  // namespace binding_fuzz
