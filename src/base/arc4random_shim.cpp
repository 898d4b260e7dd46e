// arc4random and arc4random_buf for the single-file bootstrap: glibc gained them only in 2.36, so
// the static archives that call them (expat, libstdc++'s std::random_device) are linked with
// --wrap and land here, on getrandom(2) (glibc 2.25). Other programs never reference these.
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" void __wrap_arc4random_buf(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // Like glibc's own: there is no way to report failure, and no safe fallback.
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}

extern "C" std::uint32_t __wrap_arc4random() {
  std::uint32_t value;
  __wrap_arc4random_buf(&value, sizeof value);
  return value;
}
