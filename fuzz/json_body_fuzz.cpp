// Fuzz target for JSON request bodies: any bytes bind or fail, with no crash, leak or growth. The
// decoder reads the body as a stream of tokens; what it binds, and whether and why it fails, must
// be what the same rules give on the parsed document tree.
#include "base/json_reader.h"
#include "binding_fuzz.h"

namespace {

struct Bound {
  bool ok = false;
  std::string message;  // when not ok
  std::string title, body;
};

// The binding rules on the document: a syntax error or a top level other than an object or null
// binds nothing; a member of the wrong type fails while the others still apply.
Bound FromTree(std::string_view text) {
  Bound out;
  auto doc = base::ParseJson(text);
  if (!doc) {
    out.message = doc.error().message();
    return out;
  }
  if (doc->is_null()) {
    out.ok = true;
    return out;
  }
  if (doc->type() != base::JsonValue::Type::kObject) {
    out.message =
        "json: cannot unmarshal " + std::string(doc->TypeName()) + " into the input record";
    return out;
  }
  constexpr std::string_view kNames[] = {"Body", "Title"};  // CreatePostInput's order
  std::string* fields[] = {&out.body, &out.title};
  out.ok = true;
  for (const auto& [key, value] : doc->members()) {
    int i = base::MatchField(key, kNames);
    if (i < 0) continue;
    auto read = base::ReadString(value, *fields[i], kNames[i]);
    if (!read && out.ok) {
      out.ok = false;
      out.message = read.error().message();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  base::HttpRequest request = binding_fuzz::MakeRequest("POST", "application/json", body);
  binding_fuzz::Check(request);

  controllers::CreatePostInput input;
  auto fields = controllers::FieldsOf(input);
  base::Status streamed = web::binding::DecodeJson(request, fields);
  Bound want = FromTree(body);
  if (streamed.has_value() != want.ok) __builtin_trap();
  if (!streamed && streamed.error().message() != want.message) __builtin_trap();
  if (input.Title != want.title || input.Body != want.body) __builtin_trap();
  return 0;
}
