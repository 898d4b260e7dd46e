// Local file reading with POSIX calls, so that errors carry the system's reason.
#include "pg/settings/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"

namespace pg {
namespace {

constexpr size_t kMaxFileSize = 16 << 20;

std::string SystemError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + base::ErrnoText(err);
}

}  // namespace

base::Result<std::string> ReadFileText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SystemError("open", path, errno));
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(SystemError("read", path, err));
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxFileSize) {
      ::close(fd);
      return base::Fail("read " + path + ": file too large");
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace pg
