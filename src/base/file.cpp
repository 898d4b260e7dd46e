#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errno_text.h"

namespace base {
namespace {

std::unexpected<Error> SystemError(std::string_view op, const std::string& path, int error_number,
                                   const ReadFileOptions& options) {
  std::string message(op);
  message.append(" ").append(path).append(": ");
  message.append(options.lower_case_reason ? ErrnoTextLower(error_number)
                                           : ErrnoText(error_number));
  return std::unexpected(Error(std::move(message)));
}

// Closes the descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadFile(const std::string& path, ReadFileOptions options) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return SystemError("open", path, errno, options);
  std::string data;
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
    data.reserve(std::min(static_cast<std::size_t>(info.st_size), options.max_size));
  }
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("read", path, errno, options);
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > options.max_size - data.size()) {
      return Fail("read " + path + ": file too large");
    }
    data.append(chunk, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace base
