// The field view the body decoders fill a record through: each text field's name as the formats
// spell it, beside where its value lives.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace web {

// One text field of a record: its name as the formats spell it and where its value lives.
struct BindField {
  std::string_view name;
  std::string* value;
};
// The fields of one record. Their order matters: formats that bind by position (MessagePack
// arrays) and failures that stop part-way fill the fields in this order.
using BindFields = std::span<const BindField>;

}  // namespace web
