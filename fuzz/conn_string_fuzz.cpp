// Fuzz target for connection strings: any bytes either give settings or a failure value, with no
// crash, leak or undefined behaviour, and password hiding leaves no password it can tell apart.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pg/settings/conn_string.h"
#include "pg/settings/conn_url.h"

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

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The token after the first "password" keyword that stands as a word of its own (any case), past
// any white space, "=" and ":": whatever separates them, it must not be shown.
std::string_view AfterPasswordKeyword(std::string_view text) {
  for (size_t pos = 0; pos + 8 <= text.size(); ++pos) {
    bool keyword = true;
    for (size_t i = 0; i < 8 && keyword; ++i) {
      keyword = std::tolower(static_cast<unsigned char>(text[pos + i])) == "password"[i];
    }
    if (!keyword || (pos > 0 && IsWordChar(text[pos - 1])) ||
        (pos + 8 < text.size() && IsWordChar(text[pos + 8]))) {
      continue;
    }
    size_t begin = text.find_first_not_of(" \t\n\v\f\r=:", pos + 8);
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_first_of(" \t\n\v\f\r", begin);
    return text.substr(begin, end == std::string_view::npos ? end : end - begin);
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string hidden = pg::HidePassword(text);
  if (!pg::IsUrlForm(text)) {
    // Malformed pairs too ("password SECRET", "password:SECRET"): nothing after the keyword shows.
    std::string_view secret = AfterPasswordKeyword(text);
    if (Distinct(secret) && Count(text, secret) == 1 && hidden.find(secret) != std::string::npos) {
      __builtin_trap();
    }
  }
  const auto settings = pg::ParseConnString(text);
  if (!settings) return 0;
  for (const auto& [key, value] : *settings) {
    if (key.empty() || key == "dbname") __builtin_trap();
  }
  auto password = settings->find("password");
  if (pg::IsUrlForm(text)) {
    // A URL that parses is shown as a URL whose password, if any, is a mask.
    auto shown = pg::ParseConnUrl(hidden);
    // A password that ended the authority early is hidden where it landed, which may leave a URL
    // that no longer parses.
    if (!shown && hidden.find(":xxxxxx@") == std::string::npos) __builtin_trap();
    if (!shown) return 0;
    // "xxxxxx" when a password that ended the authority early was hidden where it landed.
    if (shown->has_password && shown->password != "xxxxx" && shown->password != "xxxxxx") {
      __builtin_trap();
    }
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
