#include "support/output_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

OutputCapture::OutputCapture() : fd_(memfd_create("output-capture", 0)) {
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
}

OutputCapture::~OutputCapture() { close(fd_); }

std::string OutputCapture::Contents() const {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

std::string OutputCapture::Take() {
  std::string all = Contents();
  std::string fresh = all.substr(taken_);
  taken_ = all.size();
  return fresh;
}

}  // namespace testing_support
