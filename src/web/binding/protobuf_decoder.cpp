// Protocol Buffers bodies: the input records are no protocol messages, so binding always fails.
#include "web/binding/decoder.h"

namespace web::binding {

base::Status DecodeProtobuf(const base::HttpRequest& /*request*/, BindFields /*fields*/) {
  // The body is already in memory in full, so there is nothing left to drain before failing.
  return base::Fail("protobuf: the input record is not a protocol message");
}

}  // namespace web::binding
