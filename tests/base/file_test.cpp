#include "base/file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/status_matchers.h"
#include "support/temp_dir.h"

namespace base {
namespace {

using testing_support::IsOk;

TEST(ReadFile, WholeContentUpToTheLimit) {
  testing_support::TempDir dir;
  // Larger than one read chunk, with bytes a text reader could mangle.
  std::string content(40000, 'x');
  content[0] = '\0';
  content[20000] = '\r';
  content.back() = '\xff';
  std::string path = dir.Write("data", content);
  struct Case {
    std::size_t max_size;
    bool read;
  } cases[] = {{content.size(), true}, {content.size() + 1, true}, {content.size() - 1, false}};
  for (const Case& c : cases) {
    auto text = ReadFile(path, {.max_size = c.max_size});
    if (c.read) {
      ASSERT_THAT(text, IsOk());
      EXPECT_EQ(*text, content);
    } else {
      ASSERT_FALSE(text.has_value()) << c.max_size;
      EXPECT_EQ(text.error().message(), "read " + path + ": file too large");
    }
  }
  auto empty = ReadFile(dir.Write("empty", ""), {.max_size = 0});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST(ReadFile, ErrorsCarryTheOperationAndTheSystemsReason) {
  testing_support::TempDir dir;
  std::string missing = dir.Path("missing");
  EXPECT_EQ(ReadFile(missing).error().message(), "open " + missing + ": No such file or directory");
  EXPECT_EQ(ReadFile(missing, {.lower_case_reason = true}).error().message(),
            "open " + missing + ": no such file or directory");
  // A directory opens but cannot be read.
  EXPECT_EQ(ReadFile(dir.Path("")).error().message(), "read " + dir.Path("") + ": Is a directory");
}

}  // namespace
}  // namespace base
