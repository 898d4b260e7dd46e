// SASLprep (RFC 4013) of a SCRAM password: the same preparation the PostgreSQL server applies when
// it stores a SCRAM secret, so that a password with compatibility or non-ASCII space characters
// produces the secret the server holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pg {

// The prepared password, or nullopt when `password` is not valid UTF-8, holds a prohibited or
// unassigned code point, breaks the bidirectional rule, or prepares to nothing.
std::optional<std::string> SaslPrep(std::string_view password);

// The bytes SCRAM hashes: SaslPrep's result, or `password` unchanged when preparation fails.
std::string PrepareScramPassword(std::string_view password);

}  // namespace pg
