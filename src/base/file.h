// Reading a whole local file with POSIX calls, so that errors carry the system's reason.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "base/error.h"

namespace base {

struct ReadFileOptions {
  // A larger file is refused with "read <path>: file too large".
  std::size_t max_size = std::numeric_limits<std::size_t>::max();
  // The system's reason with a lower-case first letter, as Go words it.
  bool lower_case_reason = false;
};

// The whole content of the file at `path`. Errors read "open <path>: <reason>" or
// "read <path>: <reason>" (base/errno_text.h).
Result<std::string> ReadFile(const std::string& path, ReadFileOptions options = {});

}  // namespace base
