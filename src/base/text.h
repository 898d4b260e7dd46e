// Small text codecs: base64 (RFC 4648 standard alphabet), UTF-8 validation, form escaping, and
// content sniffing (WHATWG MIME sniffing).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string Base64Encode(std::string_view data);
// Standard alphabet with padding; fails on any other byte, bad padding or length.
Result<std::string> Base64Decode(std::string_view text);

bool IsValidUtf8(std::string_view s);

// HTML form encoding: letters, digits, "-", "_", ".", "~" stay, space becomes "+", every other byte
// "%XX" (upper-case hex).
void AppendQueryEscape(std::string& out, std::string_view s);
// URL path escaping: letters, digits and "-._~$&+,/:;=@" stay, every other byte "%XX".
void AppendPathEscape(std::string& out, std::string_view path);

// Percent-decoding of form values ("+" is a space); fails on a malformed escape.
Result<std::string> QueryUnescape(std::string_view s);
// Percent-decoding of a URL path ("+" stays); fails on a malformed escape.
Result<std::string> PathUnescape(std::string_view s);

// The content type of `data` by the WHATWG MIME sniffing algorithm over its first 512 bytes;
// "application/octet-stream" when nothing matches.
std::string_view DetectContentType(std::string_view data);

}  // namespace base
