// Fuzz target for YAML request bodies: any bytes bind or fail, with no crash, leak or growth.
#include "binding_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  binding_fuzz::Check(binding_fuzz::MakeRequest("POST", "application/x-yaml", body));
  return 0;
}
