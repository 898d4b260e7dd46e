// The release bootstrap names its source files by their path in the project: panic stacks read
// file and line from its line tables, the statement log shows callers' files, and neither may
// depend on (or reveal) the folder it was built in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "release_build.h"

namespace {

using deploy_test::RunTool;

TEST(ReleaseBootstrap, NamesSourcesByTheirPathInTheProject) {
  if (!deploy_test::SingleFileBootstrap()) GTEST_SKIP() << deploy_test::kNotSingleFile;
  std::ifstream in(deploy_test::Bootstrap(), std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(deploy_test::SourceDir() + "/"), std::string::npos)
      << "bootstrap holds the checkout's folder";
  EXPECT_NE(bytes.find("src/initializers/database.cpp"), std::string::npos)
      << "the statement log's caller file is missing";

  // The line tables map code to project paths: main's first instruction is in src/main.cpp.
  auto symbols = RunTool("nm", {deploy_test::Bootstrap()});
  ASSERT_EQ(symbols.exit_status, 0) << symbols.err;
  std::smatch main_symbol;
  ASSERT_TRUE(
      std::regex_search(symbols.out, main_symbol, std::regex("(^|\n)([0-9a-f]+) T main\n")));
  auto line = RunTool("addr2line", {"-e", deploy_test::Bootstrap(), "0x" + main_symbol[2].str()});
  ASSERT_EQ(line.exit_status, 0) << line.err;
  EXPECT_THAT(line.out, ::testing::MatchesRegex("src/main\\.cpp:[1-9][0-9]*\n"));
}

}  // namespace
