// The answer to the server's MD5 password request.
#pragma once

#include <string>
#include <string_view>

namespace pg {

// "md5" followed by the lower-case hex MD5 of (the hex MD5 of password and user name) and the
// 4-byte salt, as the server expects it.
std::string Md5PasswordResponse(std::string_view user, std::string_view password,
                                std::string_view salt);

}  // namespace pg
