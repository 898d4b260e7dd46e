// Fuzz target for connection strings: any bytes either give settings or a failure value, with no
// crash, leak or undefined behaviour, and password hiding leaves no password it can tell apart.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pg/conn_string.h"
#include "pg/conn_url.h"

namespace {

// Characters of the replacement texts: a password made of none of them can't reappear by hiding.
bool Distinct(std::string_view p) {
  return p.size() >= 3 && p.find_first_of("password=x:@'\\% \t\n\v\f\r") == std::string_view::npos;
}

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string_view::npos;
       pos = text.find(part, pos + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string hidden = pg::HidePassword(text);
  const auto settings = pg::ParseConnString(text);
  if (!settings) return 0;
  for (const auto& [key, value] : *settings) {
    if (key.empty() || key == "dbname") __builtin_trap();
  }
  auto password = settings->find("password");
  if (pg::IsUrlForm(text)) {
    // A URL that parses is shown as a URL whose password, if any, is the mask.
    auto shown = pg::ParseConnUrl(hidden);
    if (!shown) __builtin_trap();
    if (shown->has_password && shown->password != "xxxxx") __builtin_trap();
    for (const auto& [name, value] : shown->query) {
      if ((name == "password" || name == "sslpassword") && !value.empty() && value != "xxxxx") {
        __builtin_trap();
      }
    }
  } else if (password != settings->end() && Distinct(password->second) &&
             Count(text, password->second) == 1 &&
             hidden.find(password->second) != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
