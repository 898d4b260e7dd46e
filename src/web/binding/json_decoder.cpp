// JSON bodies: the first value must be an object (or null); members fill fields by name, exact
// first, else ignoring letter case; the last matching member wins.
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "web/binding/decoder.h"

namespace web::binding {

base::Status DecodeJson(const base::HttpRequest& request, BindFields fields) {
  TRY_ASSIGN(base::JsonValue doc, base::ParseJson(request.body));
  if (doc.is_null()) return {};
  if (doc.type() != base::JsonValue::Type::kObject) {
    return base::Fail("json: cannot unmarshal " + std::string(doc.TypeName()) +
                      " into the input record");
  }

  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const BindField& f : fields) names.push_back(f.name);

  // A member of the wrong type fails the binding, but the members after it still apply.
  std::optional<base::Error> first_error;
  for (const auto& [key, value] : doc.members()) {
    int index = base::MatchField(key, names);
    if (index < 0) continue;
    const BindField& field = fields[static_cast<size_t>(index)];
    base::Status read = base::ReadString(value, *field.value, field.name);
    if (!read && !first_error) first_error = std::move(read).error();
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

}  // namespace web::binding
