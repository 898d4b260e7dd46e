#include "base/error.h"

#include "base/json_writer.h"

namespace base {

void Error::WriteJson(JsonWriter& out) const {
  if (detail_) {
    detail_->WriteJson(out);
    return;
  }
  out.BeginObject();
  out.EndObject();
}

}  // namespace base
