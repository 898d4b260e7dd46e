// A response writer for tests: keeps the status, headers and body in memory and counts how often
// the status was set.
#pragma once

#include <string>

#include "base/http.h"

namespace testing_support {

class RecordingWriter : public base::ResponseWriter {
 public:
  base::HeaderMap& Header() override { return header; }
  std::size_t Write(std::string_view bytes) override {
    if (status == 0) status = 200;
    body.append(bytes);
    return bytes.size();
  }
  void WriteHeader(int code) override {
    status = code;
    ++status_calls;
  }

  int status = 0;  // 0: never set
  int status_calls = 0;
  base::HeaderMap header;
  std::string body;
};

}  // namespace testing_support
