// Fuzz target for the connection service file: any bytes read as sections or fail with the error
// value, and whatever was read writes back as a file that reads to the same sections. The parser
// only takes a path, so each input is written to an in-memory file first.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/log.h"
#include "pg/settings/service_file.h"

namespace {

int memory_file = -1;
std::string memory_path;

base::Result<pg::ServiceSections> ReadText(std::string_view text) {
  if (::ftruncate(memory_file, 0) != 0 || ::lseek(memory_file, 0, SEEK_SET) != 0) __builtin_trap();
  base::WriteAll(memory_file, text);
  return pg::ReadServiceFile(memory_path);
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  memory_file = ::memfd_create("service_file_fuzz", MFD_CLOEXEC);
  if (memory_file < 0) __builtin_trap();
  memory_path = "/proc/self/fd/" + std::to_string(memory_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sections = ReadText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!sections) {
    if (sections.error().message() != "failed to read service file: " + memory_path) {
      __builtin_trap();
    }
    return 0;
  }
  std::string written;
  for (const auto& [name, keys] : *sections) {
    if (name.find('\n') != std::string::npos) __builtin_trap();
    written += "[" + name + "]\n";
    for (const auto& [key, value] : keys) {
      // Keys are trimmed, hold no "=" and never start a comment or a section of their own.
      if (key.empty() || IsSpace(key.front()) || IsSpace(key.back())) __builtin_trap();
      if (key.find_first_of("=\n") != std::string::npos || key.front() == '#') __builtin_trap();
      if (!value.empty() && (IsSpace(value.front()) || IsSpace(value.back()))) __builtin_trap();
      if (value.find('\n') != std::string::npos) __builtin_trap();
      written += key + "=" + value + "\n";
    }
  }
  auto again = ReadText(written);
  if (!again || *again != *sections) __builtin_trap();
  return 0;
}
