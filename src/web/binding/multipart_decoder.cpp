// multipart/form-data bodies: each field takes the first value part whose name equals its name; a
// file part with that name fails the binding at that field. The query string plays no part.
#include <vector>

#include "web/binding/decoder.h"
#include "web/binding/media_type.h"
#include "web/binding/multipart_reader.h"

namespace web::binding {

base::Status DecodeMultipart(const base::HttpRequest& request, BindFields fields) {
  POSTS_TRY_ASSIGN(MediaType media,
                   ParseMediaType(base::HeaderValue(request.header, "Content-Type")));
  if (media.type != "multipart/form-data")
    return base::Fail("request Content-Type isn't multipart/form-data");
  const std::string* boundary = media.Param("boundary");
  if (boundary == nullptr || boundary->empty())
    return base::Fail("no multipart boundary param in Content-Type");
  // Only the first value part of each field's name is read; the rest of the form is checked and
  // passed over.
  std::vector<bool> taken(fields.size());
  auto keep = [&](std::string_view name) -> bool {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == name && !taken[i]) return taken[i] = true;
    }
    return false;
  };
  POSTS_TRY_ASSIGN(std::vector<FormPart> parts, ReadMultipartForm(request.body, *boundary, keep));

  for (const BindField& field : fields) {
    const FormPart* file = nullptr;
    const FormPart* value = nullptr;
    for (const FormPart& part : parts) {
      if (part.name != field.name) continue;
      if (part.is_file) {
        if (file == nullptr) file = &part;
      } else if (value == nullptr && part.kept) {
        value = &part;
      }
    }
    if (file != nullptr) return base::Fail("unsupported field type for multipart file");
    if (value != nullptr) *field.value = value->value;
  }
  return {};
}

}  // namespace web::binding
