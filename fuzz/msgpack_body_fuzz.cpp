// Fuzz target for MessagePack request bodies: any bytes bind or fail, with no crash, leak or
// growth; a top-level array binds by each record's field order. A repeated unit
// (binding_fuzz::ExpandRepeats) reaches nesting deep enough to test the limits.
#include "binding_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body = binding_fuzz::ExpandRepeats({reinterpret_cast<const char*>(data), size});
  auto first = body.empty() ? 0 : static_cast<unsigned char>(body[0]);
  bool is_array = (first & 0xf0) == 0x90 || first == 0xdc || first == 0xdd;
  binding_fuzz::Check(binding_fuzz::MakeRequest("POST", "application/msgpack", body),
                      web::binding::DecodeBody, is_array);
  return 0;
}
