// Fuzz target for multipart/form-data bodies. Input: the Content-Type line (boundary and all),
// then the body.
#include "binding_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view content_type = binding_fuzz::TakeLine(rest);
  binding_fuzz::Check(binding_fuzz::MakeRequest("POST", content_type, rest),
                      web::binding::DecodeMultipart);
  return 0;
}
