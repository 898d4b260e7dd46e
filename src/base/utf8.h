// UTF-8 decoding with the replacement rule the service uses everywhere: each byte that does not
// start a valid sequence decodes as U+FFFD of width one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;

// The first code point of `s` and its width in bytes. Invalid or truncated sequences, surrogates
// and overlong forms give {kRuneError, 1}; an empty input gives {kRuneError, 0}.
std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view s);

void AppendUtf8(std::string& out, char32_t rune);

// The length of the longest prefix of `s` that is valid UTF-8 (s.size() when all of it is). Runs
// of ASCII are passed eight bytes at a time.
std::size_t ValidUtf8Prefix(std::string_view s);

// `s` with every invalid byte replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace base
