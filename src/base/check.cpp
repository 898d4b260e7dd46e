#include "base/check.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/log.h"

namespace base::internal {

void DcheckFailed(const char* condition, const char* file, int line) {
  std::string text =
      std::string(file) + ":" + std::to_string(line) + ": check failed: " + condition;
  text.push_back('\n');
  WriteAll(STDERR_FILENO, text);
  std::abort();
}

}  // namespace base::internal
