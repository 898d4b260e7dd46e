// The client's local files are small: a larger one is refused rather than read into memory.
#include "pg/settings/file_text.h"

#include "base/file.h"

namespace pg {
namespace {

constexpr size_t kMaxFileSize = 16 << 20;

}  // namespace

base::Result<std::string> ReadFileText(const std::string& path) {
  return base::ReadFile(path, {.max_size = kMaxFileSize});
}

}  // namespace pg
