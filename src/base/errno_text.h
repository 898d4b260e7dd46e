// The system's text for an errno value, safe to call from any thread (std::strerror is not).
#pragma once

#include <string>

namespace base {

// The C library's wording: "No such file or directory", "Unknown error 4242".
std::string ErrnoText(int error_number);
// The same with a lower-case first letter, as Go words system errors: "no such file or directory".
std::string ErrnoTextLower(int error_number);

}  // namespace base
