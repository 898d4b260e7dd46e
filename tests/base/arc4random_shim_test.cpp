// The arc4random functions that the single-file bootstrap links in place of glibc 2.36's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" void __wrap_arc4random_buf(void* buffer, std::size_t size);
extern "C" std::uint32_t __wrap_arc4random();

namespace {

TEST(Arc4randomShim, FillsWholeBuffersEvenBeyondOneGetrandomCall) {
  // getrandom(2) hands out at most 32 MiB - 1 bytes per call: the tail needs a second call.
  std::vector<unsigned char> buffer((std::size_t{1} << 25) + 64, 0);
  __wrap_arc4random_buf(buffer.data(), buffer.size());
  auto tail = buffer.end() - 64;
  EXPECT_FALSE(std::all_of(tail, buffer.end(), [](unsigned char b) { return b == 0; }));
  __wrap_arc4random_buf(nullptr, 0);  // nothing to fill, nothing touched
}

TEST(Arc4randomShim, GivesDifferentValues) {
  std::vector<std::uint32_t> values;
  for (int i = 0; i < 8; ++i) values.push_back(__wrap_arc4random());
  std::sort(values.begin(), values.end());
  EXPECT_EQ(std::unique(values.begin(), values.end()), values.end());
}

}  // namespace
