// The release bootstrap must run as one file on AWS Lambda's provided.al2023 (glibc 2.34, GCC 11's
// libgcc_s): only libc, libgcc_s and the loader may be dynamic, and no symbol may need a newer
// version of them. Read from the binary with readelf and objdump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "release_build.h"

namespace {

using deploy_test::RunTool;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::IsSubsetOf;

const std::vector<std::string> kAllowedLibraries = {"libc.so.6", "libgcc_s.so.1",
                                                    "ld-linux-x86-64.so.2"};

std::string Output(const std::string& command, const std::vector<std::string>& args) {
  auto run = RunTool(command, args);
  EXPECT_EQ(run.exit_status, 0) << command << ": " << run.err;
  return run.out;
}

// The values of the dynamic-section entries of one tag ("NEEDED", "RUNPATH", ...).
std::vector<std::string> DynamicEntries(const std::string& readelf_d, const std::string& tag) {
  std::vector<std::string> values;
  std::regex entry("\\(" + tag + "\\)[^\\[]*\\[([^\\]]*)\\]");
  for (std::sregex_iterator it(readelf_d.begin(), readelf_d.end(), entry), end; it != end; ++it) {
    values.push_back((*it)[1]);
  }
  return values;
}

// Parses "2.34" or "12.0.0" into numbers; false when it is not a dotted number.
bool ParseDotted(const std::string& text, std::vector<int>& parts) {
  parts.clear();
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    int value = 0;
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc()) return false;
    parts.push_back(value);
    p = next;
    if (p < end && *p++ != '.') return false;
  }
  return !parts.empty();
}

// Whether the runtime's glibc 2.34 and GCC 11 libgcc_s define this symbol version.
bool VersionAvailable(const std::string& version) {
  std::vector<int> parts;
  if (version.starts_with("GLIBC_")) {
    if (!ParseDotted(version.substr(6), parts)) return false;  // GLIBC_PRIVATE and the like
    parts.resize(2, 0);
    return parts[0] < 2 || (parts[0] == 2 && parts[1] <= 34);
  }
  if (version.starts_with("GCC_")) return ParseDotted(version.substr(4), parts) && parts[0] < 12;
  return false;
}

// "symbol (VERSION)" for every dynamic symbol whose version the runtime lacks.
std::vector<std::string> UnavailableVersions(const std::string& objdump_t) {
  std::vector<std::string> found;
  std::istringstream lines(objdump_t);
  std::string line;
  static const std::regex kSymbol(R"(^[0-9a-f]{16} .*\s(\(?[A-Za-z][^\s()]*\)?)\s+(\S+)$)");
  static const std::regex kHex("^[0-9a-f]+$");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, kSymbol)) continue;
    std::string version = m[1];
    if (std::regex_match(version, kHex)) continue;  // no version: the size column
    version.erase(
        std::remove_if(version.begin(), version.end(), [](char c) { return c == '(' || c == ')'; }),
        version.end());
    if (version == "Base" || VersionAvailable(version)) continue;
    found.push_back(m[2].str() + " (" + version + ")");
  }
  return found;
}

TEST(BootstrapLinkage, ChecksCatchADynamicallyLinkedCxxProgram) {
  // This test program links libstdc++ dynamically: the checks must say so.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> needed = DynamicEntries(Output("readelf", {"-d", self}), "NEEDED");
  EXPECT_THAT(needed, Contains("libstdc++.so.6"));
  EXPECT_THAT(UnavailableVersions(Output("objdump", {"-T", self})),
              Contains(::testing::HasSubstr("(GLIBCXX_")));
  EXPECT_FALSE(VersionAvailable("GLIBC_2.35"));
  EXPECT_FALSE(VersionAvailable("GLIBC_PRIVATE"));
  EXPECT_FALSE(VersionAvailable("GCC_12.0.0"));
  EXPECT_TRUE(VersionAvailable("GLIBC_2.2.5"));
  EXPECT_TRUE(VersionAvailable("GLIBC_2.34"));
  EXPECT_TRUE(VersionAvailable("GCC_4.2.0"));
}

TEST(BootstrapLinkage, DependsOnlyOnLibcLibgccAndTheLoader) {
  if (!deploy_test::SingleFileBootstrap()) GTEST_SKIP() << deploy_test::kNotSingleFile;
  ASSERT_TRUE(std::filesystem::exists(deploy_test::Bootstrap())) << "build bootstrap first";
  std::string dynamic = Output("readelf", {"-d", deploy_test::Bootstrap()});
  EXPECT_THAT(DynamicEntries(dynamic, "NEEDED"), IsSubsetOf(kAllowedLibraries)) << dynamic;
  EXPECT_THAT(DynamicEntries(dynamic, "RUNPATH"), IsEmpty());
  EXPECT_THAT(DynamicEntries(dynamic, "RPATH"), IsEmpty());
  // Amazon Linux's loader sits where Debian's does; a bundled loader would show here.
  EXPECT_THAT(
      Output("readelf", {"-l", deploy_test::Bootstrap()}),
      ::testing::HasSubstr("[Requesting program interpreter: /lib64/ld-linux-x86-64.so.2]"));
}

TEST(BootstrapLinkage, NeedsNoSymbolVersionNewerThanTheRuntimeHas) {
  if (!deploy_test::SingleFileBootstrap()) GTEST_SKIP() << deploy_test::kNotSingleFile;
  ASSERT_TRUE(std::filesystem::exists(deploy_test::Bootstrap())) << "build bootstrap first";
  std::string symbols = Output("objdump", {"-T", deploy_test::Bootstrap()});
  EXPECT_THAT(symbols, ::testing::HasSubstr("(GLIBC_2."));  // the table was read
  EXPECT_THAT(UnavailableVersions(symbols), IsEmpty());
}

}  // namespace
