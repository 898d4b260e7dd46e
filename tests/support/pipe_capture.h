// Collects what code under test writes to a descriptor, through a pipe (for small outputs: the
// writer must not fill the pipe before Take reads it).
#pragma once

#include <unistd.h>

#include <stdexcept>
#include <string>

namespace testing_support {

class PipeCapture {
 public:
  PipeCapture() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
  }
  ~PipeCapture() {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  PipeCapture(const PipeCapture&) = delete;
  PipeCapture& operator=(const PipeCapture&) = delete;

  // The descriptor to write to.
  int fd() const { return fds_[1]; }
  // Closes the writing end and returns everything written.
  std::string Take() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int fds_[2];
};

}  // namespace testing_support
