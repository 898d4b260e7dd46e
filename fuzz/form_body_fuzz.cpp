// Fuzz target for form requests. Input: the Content-Type line, the query line, then the body.
#include "binding_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view content_type = binding_fuzz::TakeLine(rest);
  std::string_view query = binding_fuzz::TakeLine(rest);
  // Whatever the Content-Type says, the form decoder is the one under test.
  binding_fuzz::Check(binding_fuzz::MakeRequest("POST", content_type, rest, query),
                      web::binding::DecodeForm);
  return 0;
}
