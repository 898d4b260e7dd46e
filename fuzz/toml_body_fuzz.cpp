// Fuzz target for TOML request bodies: any bytes bind or fail, with no crash, leak or growth;
// a repeated unit (binding_fuzz::ExpandRepeats) reaches nesting deep enough to test the limits.
#include "binding_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body = binding_fuzz::ExpandRepeats({reinterpret_cast<const char*>(data), size});
  binding_fuzz::Check(binding_fuzz::MakeRequest("POST", "application/toml", body));
  return 0;
}
