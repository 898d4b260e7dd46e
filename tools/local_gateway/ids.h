// Fresh identifiers in the forms AWS uses: request ids, X-Ray trace ids, API and resource ids.
// Thread-safe; random, not for security.
#pragma once

#include <chrono>
#include <string>

namespace local_gateway {

// A random UUID (version 4), e.g. "c6af9ac6-7b61-11e6-9a41-93e8deadbeef".
std::string NewRequestId();

// A trace id root "1-5e1b4151-5ac6c58f5b5daa6532e4f7ed" for `now`, as X-Ray forms them.
std::string NewTraceRoot(std::chrono::system_clock::time_point now);

// `count` random characters from [a-z0-9], as API Gateway's API and resource ids.
std::string NewLowerId(int count);

// `count` random hexadecimal digits.
std::string NewHex(int count);

// API Gateway's extended request id: 15 random base64 characters and "=".
std::string NewExtendedRequestId();

}  // namespace local_gateway
