// JSON bodies: the first value must be an object (or null); members fill fields by name, exact
// first, else ignoring letter case; the last matching member wins. The body is read as a stream of
// tokens: only the matching members' strings are decoded, everything else is checked and skipped,
// so memory stays within the body's size whatever it holds.
#include <optional>
#include <string>
#include <vector>

#include "base/json_pull.h"
#include "base/json_reader.h"
#include "web/binding/decoder.h"

namespace web::binding {

base::Status DecodeJson(const base::HttpRequest& request, BindFields fields) {
  base::JsonPull reader(request.body);
  POSTS_TRY_ASSIGN(base::JsonToken top, reader.Next());
  if (top == base::JsonToken::kNull) return {};
  if (top != base::JsonToken::kBeginObject) {
    POSTS_TRY(reader.SkipRest(top));
    return base::Fail("json: cannot unmarshal " + std::string(base::JsonTokenTypeName(top)) +
                      " into the input record");
  }

  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const BindField& f : fields) names.push_back(f.name);

  // Values are held aside until the whole value has been read: a syntax error anywhere binds
  // nothing. A member of the wrong type fails the binding, but the members after it still apply.
  std::vector<std::optional<std::string>> values(fields.size());
  base::JsonMismatch mismatch;
  std::string key;
  while (true) {
    POSTS_TRY_ASSIGN(base::JsonToken token, reader.Next());
    if (token == base::JsonToken::kEndObject) break;
    reader.DecodeString(key);
    int index = base::MatchField(key, names);
    POSTS_TRY_ASSIGN(base::JsonToken value, reader.Next());
    if (index < 0) {
      POSTS_TRY(reader.SkipRest(value));
      continue;
    }
    const auto i = static_cast<std::size_t>(index);
    if (value == base::JsonToken::kString) {
      reader.DecodeString(values[i].emplace());
    } else if (value != base::JsonToken::kNull) {
      if (!mismatch) {
        mismatch = base::JsonTokenTypeError(value, reader.raw(), fields[i].name, "string");
      }
      POSTS_TRY(reader.SkipRest(value));
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (values[i]) *fields[i].value = std::move(*values[i]);
  }
  if (mismatch) return std::unexpected(std::move(*mismatch));
  return {};
}

}  // namespace web::binding
