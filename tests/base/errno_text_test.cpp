#include "base/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string_view>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ErrnoText, WordingAsTheCLibraryAndGoWriteIt) {
  struct Case {
    int error_number;
    std::string_view text, lower;
  } cases[] = {
      {ENOENT, "No such file or directory", "no such file or directory"},
      {ECONNREFUSED, "Connection refused", "connection refused"},
      {EPIPE, "Broken pipe", "broken pipe"},
      {0, "Success", "success"},
      {4242, "Unknown error 4242", "unknown error 4242"},
      {-1, "Unknown error -1", "unknown error -1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrnoText(c.error_number), c.text);
    EXPECT_EQ(ErrnoTextLower(c.error_number), c.lower);
  }
}

// Unknown numbers are formatted into a buffer: threads asking at once each get their own text.
TEST(ErrnoText, ThreadsGetTheirOwnText) {
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &mismatches] {
      const int number = 5000 + t;
      const std::string want = "Unknown error " + std::to_string(number);
      for (int i = 0; i < 2000; ++i) mismatches[t] += ErrnoText(number) != want;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

}  // namespace
}  // namespace base
