// Form bodies and the query string: URL-encoded pairs from the body (only for a POST, PUT or PATCH
// whose media type is application/x-www-form-urlencoded) followed by the query's pairs; each field
// takes the first value of the key equal to its name.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/text.h"
#include "web/binding/decoder.h"
#include "web/binding/media_type.h"

namespace web::binding {
namespace {

constexpr size_t kMaxFormBody = 10 << 20;

// Checks the escapes of one URL-encoded text without decoding it.
base::Status CheckEscapes(std::string_view text) {
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    if (i + 2 >= text.size() || base::HexDigitValue(text[i + 1]) < 0 ||
        base::HexDigitValue(text[i + 2]) < 0)
      return base::Fail("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
  }
  return {};
}

// Reads the pairs of `text` ("k=v&k2=v2") in order: empty segments are skipped, a segment without
// "=" is a key with an empty value, and a bad escape or a ";" in a segment fails. A field whose
// name equals a key takes that key's value, unless it has one already. Only keys that could be a
// field's name and the values taken are decoded, so nothing grows with the number of pairs.
base::Status ReadPairs(std::string_view text, BindFields fields,
                       std::vector<std::optional<std::string>>& values) {
  size_t longest_name = 0;
  for (const BindField& f : fields) longest_name = std::max(longest_name, f.name.size());
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view segment = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (segment.find(';') != std::string_view::npos)
      return base::Fail("invalid semicolon separator in query");
    if (segment.empty()) continue;
    size_t eq = segment.find('=');
    std::string_view raw_key = segment.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : segment.substr(eq + 1);
    // An escape decodes three bytes into one, so a longer key can name no field.
    if (raw_key.size() > 3 * longest_name) {
      POSTS_TRY(CheckEscapes(raw_key));
      POSTS_TRY(CheckEscapes(raw_value));
      continue;
    }
    POSTS_TRY_ASSIGN(std::string key, base::QueryUnescape(raw_key));
    size_t taker = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == key && !values[i]) taker = i;
    }
    if (taker == fields.size()) {
      POSTS_TRY(CheckEscapes(raw_value));
      continue;
    }
    POSTS_TRY_ASSIGN(values[taker], base::QueryUnescape(raw_value));
  }
  return {};
}

bool MethodHasForm(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

base::Status DecodeForm(const base::HttpRequest& request, BindFields fields) {
  // Each field takes the first value of its key: the body's pairs come first, then the query's.
  // Nothing is bound unless both parse.
  std::vector<std::optional<std::string>> values(fields.size());
  if (MethodHasForm(request.method)) {
    std::string_view content_type = base::HeaderValue(request.header, "Content-Type");
    if (content_type.empty()) content_type = "application/octet-stream";
    POSTS_TRY_ASSIGN(MediaType media, ParseMediaType(content_type));
    if (media.type == "application/x-www-form-urlencoded") {
      if (request.body.size() > kMaxFormBody) return base::Fail("http: POST too large");
      POSTS_TRY(ReadPairs(request.body, fields, values));
    }
  }
  POSTS_TRY(ReadPairs(request.url.raw_query, fields, values));
  for (size_t i = 0; i < fields.size(); ++i) {
    if (values[i]) *fields[i].value = std::move(*values[i]);
  }
  return {};
}

}  // namespace web::binding
