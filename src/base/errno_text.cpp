#include "base/errno_text.h"

#include <cstring>

#include "base/ascii.h"

namespace base {

std::string ErrnoText(int error_number) {
  // The GNU strerror_r: returns either a static text or `buffer`, filled in ("Unknown error N").
  char buffer[128];
  return strerror_r(error_number, buffer, sizeof buffer);
}

std::string ErrnoTextLower(int error_number) {
  std::string text = ErrnoText(error_number);
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

}  // namespace base
