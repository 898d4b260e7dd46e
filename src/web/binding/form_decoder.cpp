// Form bodies and the query string: URL-encoded pairs from the body (only for a POST, PUT or PATCH
// whose media type is application/x-www-form-urlencoded) followed by the query's pairs; each field
// takes the first value of the key equal to its name.
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "web/binding/decoder.h"
#include "web/binding/media_type.h"

namespace web::binding {
namespace {

constexpr size_t kMaxFormBody = 10 << 20;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Appends the pairs of `text` ("k=v&k2=v2"); empty segments are skipped, a segment without "="
// is a key with an empty value. A bad escape or a ";" in a segment fails.
base::Status ParseUrlEncoded(std::string_view text, Pairs& out) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view segment = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (segment.find(';') != std::string_view::npos)
      return base::Fail("invalid semicolon separator in query");
    if (segment.empty()) continue;
    size_t eq = segment.find('=');
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : segment.substr(eq + 1);
    TRY_ASSIGN(std::string key, base::QueryUnescape(segment.substr(0, eq)));
    TRY_ASSIGN(std::string value, base::QueryUnescape(raw_value));
    out.emplace_back(std::move(key), std::move(value));
  }
  return {};
}

bool MethodHasForm(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

base::Status DecodeForm(const base::HttpRequest& request, BindFields fields) {
  Pairs pairs;
  if (MethodHasForm(request.method)) {
    std::string_view content_type = base::HeaderValue(request.header, "Content-Type");
    if (content_type.empty()) content_type = "application/octet-stream";
    TRY_ASSIGN(MediaType media, ParseMediaType(content_type));
    if (media.type == "application/x-www-form-urlencoded") {
      if (request.body.size() > kMaxFormBody) return base::Fail("http: POST too large");
      TRY_STATUS(ParseUrlEncoded(request.body, pairs));
    }
  }
  // Query pairs come after the body's, so a body value wins.
  TRY_STATUS(ParseUrlEncoded(request.url.raw_query, pairs));

  for (const BindField& field : fields) {
    for (const auto& [key, value] : pairs) {
      if (key == field.name) {
        *field.value = value;
        break;
      }
    }
  }
  return {};
}

}  // namespace web::binding
