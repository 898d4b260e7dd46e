// The text of OpenSSL's pending errors, for error messages.
#pragma once

#include <string>

namespace pg {

// The reason of the most recent OpenSSL error on this thread (empty queue: "unknown error"), and
// clears the queue so that later calls start fresh.
std::string OpenSslErrorText();

}  // namespace pg
