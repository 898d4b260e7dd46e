#include "base/error.h"

#include <ostream>

#include "base/json_writer.h"

namespace base {

std::ostream& operator<<(std::ostream& out, ErrorKind kind) { return out << kind.text(); }

void Error::WriteJson(JsonWriter& out) const {
  if (detail_) {
    detail_->WriteJson(out);
    return;
  }
  out.BeginObject();
  out.EndObject();
}

}  // namespace base
