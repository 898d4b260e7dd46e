// The records the post handlers bind request bodies into, and the field view the body decoders
// fill them through.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace web {

// Field order matters: formats that bind by position (MessagePack arrays) and failures that stop
// part-way fill the fields in this order.
struct CreatePostInput {
  std::string Body;
  std::string Title;
};

struct UpdatePostInput {
  std::string Title;
  std::string Body;
};

// One text field of a record: its name as the formats spell it and where its value lives.
struct BindField {
  std::string_view name;
  std::string* value;
};
using BindFields = std::span<const BindField>;

inline std::array<BindField, 2> FieldsOf(CreatePostInput& in) {
  return {{{"Body", &in.Body}, {"Title", &in.Title}}};
}
inline std::array<BindField, 2> FieldsOf(UpdatePostInput& in) {
  return {{{"Title", &in.Title}, {"Body", &in.Body}}};
}

}  // namespace web
