// The release bootstrap names its source files by their path in the project: panic stacks read
// file and line from its line tables, the statement log shows callers' files, and neither may
// depend on (or reveal) the folder it was built in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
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

  // The line tables (all the debug information bootstrap carries) name each unit by its path
  // in the project. libbacktrace reads the same tables for panic stacks.
  auto lines = RunTool("readelf", {"--debug-dump=decodedline", deploy_test::Bootstrap()});
  ASSERT_EQ(lines.exit_status, 0) << lines.err;
  EXPECT_NE(lines.out.find("\nsrc/main.cpp:\n"), std::string::npos);
  EXPECT_NE(lines.out.find("\nsrc/orm/db.cpp:\n"), std::string::npos);
  EXPECT_EQ(lines.out.find(deploy_test::SourceDir() + "/"), std::string::npos);
}

}  // namespace
