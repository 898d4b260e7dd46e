// Connection strings: the URL form ("postgres://...") and the keyword/value form, read into
// settings keys, and the password hiding that every message showing such a string applies.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace pg {

// Settings key -> value text; "dbname" is always stored as "database".
using ConnectionSettings = std::map<std::string, std::string, std::less<>>;

// Why a connection string or the settings behind it could not be used: a short failure text
// ("failed to parse as DSN") and its reason, possibly empty. Neither holds a password.
struct ParseFailure {
  std::string failure;
  std::string reason;
};
template <typename T>
using ParseResult = std::expected<T, ParseFailure>;

// The settings key a connection string or service file names: "dbname" is "database".
std::string SettingsKey(std::string_view key);

// The keys given by `conn_string`: the URL form when it begins with "postgres://" or
// "postgresql://", else the keyword/value form; the empty string gives no keys.
[[nodiscard]] ParseResult<ConnectionSettings> ParseConnString(std::string_view conn_string);

// Keyword/value form alone. Fails with "invalid dsn", "unterminated quoted string in connection
// info string" or "invalid backslash" (failure "failed to parse as DSN").
[[nodiscard]] ParseResult<ConnectionSettings> ParseKeywordValue(std::string_view text);

// `conn_string` with its password hidden, for messages. Also applied to any value a message
// quotes, so that text smuggled into another key's value is hidden too.
std::string HidePassword(std::string_view conn_string);

}  // namespace pg
