// Fuzz target for the env-file grammar: any bytes either parse or fail with an error value, with
// no crash, leak or runaway growth (the values' total size is bounded by the input's and the
// expansion limit), and every parsed name is a well-formed key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "initializers/env_grammar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto definitions = initializers::ParseEnvText(text);
  if (!definitions) return 0;
  // Values come from disjoint parts of the text (an invalid byte grows into a three-byte U+FFFD)
  // plus what expansion inserted, which is bounded: nothing grows beyond that.
  std::size_t value_bytes = 0;
  for (const auto& [name, value] : *definitions) value_bytes += value.size();
  if (value_bytes > 3 * size + initializers::kMaxExpansionBytes) __builtin_trap();
  for (const auto& [name, value] : *definitions) {
    // A name ends at its separator, never spans lines and has its trailing spaces trimmed.
    if (name.find_first_of("=:\n") != std::string_view::npos) __builtin_trap();
    if (!name.empty() && (name.back() == ' ' || name.back() == '\t')) __builtin_trap();
  }
  return 0;
}
