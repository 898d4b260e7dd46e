// scripts/package: the Lambda zip holds bootstrap (mode 755) and an empty .env at its root, is
// the same bytes every time, and is what deploy/template.yaml deploys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "release_build.h"
#include "support/temp_dir.h"

namespace {

using deploy_test::RunTool;
using testing_support::TempDir;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

testing_support::ProcessResult Package(const std::string& build_dir, const std::string& output) {
  return RunTool(deploy_test::SourceDir() + "/scripts/package",
                 {"--no-build", "--build-dir", build_dir, "--output", output});
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!deploy_test::SingleFileBootstrap()) GTEST_SKIP() << deploy_test::kNotSingleFile;
  }
  TempDir dir_;
};

TEST_F(PackageTest, WritesTheSameBytesEveryTimeAndSaysItsSize) {
  std::string zip = dir_.Path("out/function.zip");
  auto first = Package(deploy_test::BuildDir(), zip);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  std::string bytes = ReadBytes(zip);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(
      first.out, "package: " + zip + " (" + std::to_string(bytes.size()) + " bytes, " + [&] {
        std::ostringstream mib;
        mib.setf(std::ios::fixed);
        mib.precision(1);
        mib << static_cast<double>(bytes.size()) / 1048576;
        return mib.str();
      }() + " MiB)\n");

  // Again over the existing zip (zip would add to it if told to), and to a second place.
  auto again = Package(deploy_test::BuildDir(), zip);
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_TRUE(ReadBytes(zip) == bytes) << "a second run changed the zip";
  auto other = Package(deploy_test::BuildDir(), dir_.Path("other.zip"));
  ASSERT_EQ(other.exit_status, 0) << other.err;
  EXPECT_TRUE(ReadBytes(dir_.Path("other.zip")) == bytes) << "the zip depends on where it is made";
  // Nothing left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path("out")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(PackageTest, HoldsBootstrapAndAnEmptyEnvAtTheRoot) {
  std::string zip = dir_.Path("function.zip");
  ASSERT_EQ(Package(deploy_test::BuildDir(), zip).exit_status, 0);

  auto listing = RunTool("unzip", {"-Z", zip});
  ASSERT_EQ(listing.exit_status, 0) << listing.err;
  std::vector<std::string> entries;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("-") || line.starts_with("d") || line.starts_with("l")) {
      entries.push_back(line);
    }
  }
  ASSERT_EQ(entries.size(), 2u) << listing.out;
  EXPECT_THAT(entries[0],
              ::testing::MatchesRegex(R"(-rwxr-xr-x .* unx +[0-9]+ .* 80-Jan-01 00:00 bootstrap)"));
  EXPECT_THAT(entries[1],
              ::testing::MatchesRegex(R"(-rw-r--r-- .* unx +0 .* 80-Jan-01 00:00 \.env)"));

  std::string unpacked = dir_.Path("unpacked");
  auto unzip = RunTool("unzip", {"-q", zip, "-d", unpacked});
  ASSERT_EQ(unzip.exit_status, 0) << unzip.err;
  EXPECT_TRUE(ReadBytes(unpacked + "/bootstrap") == ReadBytes(deploy_test::Bootstrap()));
  struct stat st;
  ASSERT_EQ(stat((unpacked + "/bootstrap").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(std::filesystem::file_size(unpacked + "/.env"), 0u);
}

TEST(Package, RefusesABuildThatLinksBootstrapDynamically) {
  TempDir build;
  build.Write("CMakeCache.txt", "POSTS_STATIC_BOOTSTRAP:BOOL=OFF\n");
  build.Write("bootstrap", "#!/bin/sh\n");
  std::filesystem::permissions(build.Path("bootstrap"), std::filesystem::perms::owner_all);
  auto run = Package(build.path().string(), build.Path("function.zip"));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "package: " + build.path().string() +
                         " links bootstrap dynamically (POSTS_STATIC_BOOTSTRAP is off); package "
                         "a release build\n");
  EXPECT_FALSE(std::filesystem::exists(build.Path("function.zip")));
}

TEST_F(PackageTest, AddsFilesBesideBootstrapAndRefusesTakenNames) {
  std::string ca = dir_.Write("certs/db-ca.pem", "-----BEGIN CERTIFICATE-----\n");
  std::string zip = dir_.Path("function.zip");
  auto run =
      RunTool(deploy_test::SourceDir() + "/scripts/package",
              {"--no-build", "--build-dir", deploy_test::BuildDir(), "--output", zip, "--add", ca});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  auto listing = RunTool("unzip", {"-Z1", zip});
  EXPECT_EQ(listing.out, "bootstrap\n.env\ndb-ca.pem\n");
  EXPECT_THAT(RunTool("unzip", {"-Z", zip}).out,
              ::testing::ContainsRegex(R"(-rw-r--r-- .* 80-Jan-01 00:00 db-ca\.pem)"));

  std::string own_env = dir_.Write("other/.env", "DB_URL=postgres://elsewhere\n");
  auto taken = RunTool(deploy_test::SourceDir() + "/scripts/package",
                       {"--no-build", "--build-dir", deploy_test::BuildDir(), "--output",
                        dir_.Path("refused.zip"), "--add", own_env});
  EXPECT_EQ(taken.exit_status, 1);
  EXPECT_EQ(taken.err, "package: the package already holds a file named .env\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("refused.zip")));
}

TEST(Package, TemplateDeploysTheZipThePackageWrites) {
  std::string source = deploy_test::SourceDir();
  std::string template_text = ReadBytes(source + "/deploy/template.yaml");
  std::smatch code_uri;
  ASSERT_TRUE(std::regex_search(template_text, code_uri, std::regex(R"(CodeUri: *(\S+))")));
  // SAM resolves CodeUri against the template's folder.
  EXPECT_EQ(std::filesystem::weakly_canonical(source + "/deploy/" + code_uri[1].str()),
            std::filesystem::weakly_canonical(source + "/build/function.zip"));
  auto help = RunTool(source + "/scripts/package", {"--help"});
  EXPECT_THAT(help.out, ::testing::HasSubstr("(default: build/function.zip)"));
}

}  // namespace
