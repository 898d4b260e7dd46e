// An in-memory file descriptor for tests that check what a component writes to an output stream.
#pragma once

#include <string>

namespace testing_support {

class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  int fd() const { return fd_; }
  // Everything written so far.
  std::string Contents() const;
  // Everything written since the last Take, then forgets it.
  std::string Take();

 private:
  int fd_;
  std::size_t taken_ = 0;
};

}  // namespace testing_support
