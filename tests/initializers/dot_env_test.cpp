#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "initializers/dotEnv.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"

extern char** environ;

namespace initializers {
namespace {

using testing_support::HasErrorMessage;

namespace fs = std::filesystem;

using testing_support::TempDir;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "<unset>" : value;
}

TEST(ApplyEnvDefinitions, SetsOnlyWhatIsNotPresent) {
  ::setenv("DOTENV_T_PRESENT", "kept", 1);
  ::setenv("DOTENV_T_EMPTY", "", 1);
  ::unsetenv("DOTENV_T_NEW");
  ::unsetenv("DOTENV_T_NUL");
  ApplyEnvDefinitions({{"DOTENV_T_PRESENT", "file"},
                       {"DOTENV_T_EMPTY", "file"},
                       {"DOTENV_T_NEW", "file value"},
                       {"DOTENV_T_NUL", std::string("a\0b", 3)},
                       {"", "dropped"}});
  EXPECT_EQ(Env("DOTENV_T_PRESENT"), "kept");
  EXPECT_EQ(Env("DOTENV_T_EMPTY"), "");
  EXPECT_EQ(Env("DOTENV_T_NEW"), "file value");
  EXPECT_EQ(Env("DOTENV_T_NUL"), "<unset>");
}

TEST(EnvFileLoader, SyntaxErrorSetsNothing) {
  TempDir dir;
  std::vector<std::string> files = {
      dir.Write("env", "DOTENV_T_BEFORE=1\nBROKEN\nDOTENV_T_AFTER=2\n")};
  ::unsetenv("DOTENV_T_BEFORE");
  const auto status = EnvFileLoader().Load(files);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            R"(unexpected character "\n" in variable name near "BROKEN\nDOTENV_T_AFTER=2\n")");
  EXPECT_EQ(Env("DOTENV_T_BEFORE"), "<unset>");
}

TEST(EnvFileLoader, FilesLoadInOrderUntilTheFirstFailure) {
  TempDir dir;
  std::vector<std::string> files = {dir.Write("one", "DOTENV_T_ONE=1\n"), dir.Path("missing"),
                                    dir.Write("three", "DOTENV_T_THREE=3\n")};
  ::unsetenv("DOTENV_T_ONE");
  ::unsetenv("DOTENV_T_THREE");
  const auto status = EnvFileLoader().Load(files);
  ASSERT_THAT(status, HasErrorMessage("open " + files[1] + ": no such file or directory"));
  EXPECT_EQ(Env("DOTENV_T_ONE"), "1");
  EXPECT_EQ(Env("DOTENV_T_THREE"), "<unset>");

  const std::vector<std::string> directory = {dir.path().string()};
  const auto read_status = EnvFileLoader().Load(directory);
  ASSERT_THAT(read_status, HasErrorMessage("read " + directory[0] + ": is a directory"));
}

TEST(EnvFileLoader, ExpansionIgnoresTheEnvironmentWhichKeepsItsValue) {
  TempDir dir;
  std::vector<std::string> files = {
      dir.Write("env", "DOTENV_T_F=[$DOTENV_T_E]\nDOTENV_T_E=file\nDOTENV_T_G=[$DOTENV_T_E]\n")};
  ::setenv("DOTENV_T_E", "env", 1);
  ::unsetenv("DOTENV_T_F");
  ::unsetenv("DOTENV_T_G");
  ASSERT_TRUE(EnvFileLoader().Load(files).has_value());
  EXPECT_EQ(Env("DOTENV_T_E"), "env");
  EXPECT_EQ(Env("DOTENV_T_F"), "[]");
  EXPECT_EQ(Env("DOTENV_T_G"), "[file]");
}

struct ChildResult {
  int exit_status = -1;
  std::string log;
};

// Runs `body` in a child process whose working directory is `dir` and whose process log goes to a
// pipe; returns the child's exit status and everything it logged.
ChildResult RunInChild(const fs::path& dir, const std::function<int()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::chdir(dir.c_str()) != 0) ::_exit(99);
    base::SetLogFd(fds[1]);
    ::_exit(body());
  }
  ::close(fds[1]);
  ChildResult result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.log.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

TEST(LoadEnvVariables, FailureIsAFatalStop) {
  const std::regex fatal_line(
      R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error loading \.env file
)");
  const struct {
    std::string_view name;
    std::function<void(const TempDir&)> prepare;
  } cases[] = {
      {"missing", [](const TempDir&) {}},
      {"malformed", [](const TempDir& d) { d.Write(".env", "DOTENV_T_X=1\nexport\n"); }},
      {"unterminated", [](const TempDir& d) { d.Write(".env", "DOTENV_T_X=\"1\n"); }},
      {"a directory", [](const TempDir& d) { fs::create_directory(d.path() / ".env"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir);
    const ChildResult got = RunInChild(dir.path(), [] {
      LoadEnvVariables();
      return 0;
    });
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_TRUE(std::regex_match(got.log, fatal_line)) << got.log;
  }
}

TEST(LoadEnvVariables, LoadsDotEnvFromTheWorkingDirectory) {
  TempDir dir;
  dir.Write(".env", "# settings\nexport DOTENV_T_URL=postgres://h/db\nDOTENV_T_KEEP=file\n");
  const ChildResult got = RunInChild(dir.path(), [] {
    ::setenv("DOTENV_T_KEEP", "", 1);
    ::unsetenv("DOTENV_T_URL");
    LoadEnvVariables();
    return Env("DOTENV_T_URL") == "postgres://h/db" && Env("DOTENV_T_KEEP").empty() ? 0 : 3;
  });
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.log, "");
}

TEST(LoadEnvVariables, ManyVariablesLoadInOneGo) {
  // Setting variables one by one searches the environment each time, so this many took minutes:
  // far past the test's time limit.
  constexpr int kCount = 400'000;
  TempDir dir;
  std::string text;
  for (int i = 0; i < kCount; ++i) text += fmt::format("DOTENV_T_MANY_{}=v{}\n", i, i);
  text += "DOTENV_T_MANY_0=last\n";  // a later definition replaces the earlier one
  dir.Write(".env", text);
  const ChildResult got = RunInChild(dir.path(), [] {
    ::setenv("DOTENV_T_MANY_7", "", 1);
    ::setenv("DOTENV_T_MANY_399999", "env", 1);
    LoadEnvVariables();
    // Read back in one pass: getenv for each name would be as slow as setting them one by one.
    std::unordered_map<std::string, std::string> seen;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      const std::size_t eq = text.find('=');
      if (!seen.emplace(text.substr(0, eq), text.substr(eq + 1)).second) return 4;  // twice
    }
    int wrong = 0;
    for (int i = 1; i < kCount; ++i) {
      if (i == 7 || i == kCount - 1) continue;
      wrong += seen[fmt::format("DOTENV_T_MANY_{}", i)] != fmt::format("v{}", i);
    }
    wrong += seen["DOTENV_T_MANY_0"] != "last";
    wrong += !seen["DOTENV_T_MANY_7"].empty();
    wrong += seen["DOTENV_T_MANY_399999"] != "env";
    // The environment stays usable by the C library's own functions afterwards.
    ::setenv("DOTENV_T_MANY_1", "changed", 1);
    ::unsetenv("DOTENV_T_MANY_2");
    ::setenv("DOTENV_T_MANY_NEW", "new", 0);
    wrong += Env("DOTENV_T_MANY_1") != "changed";
    wrong += Env("DOTENV_T_MANY_2") != "<unset>";
    wrong += Env("DOTENV_T_MANY_NEW") != "new";
    wrong += Env("DOTENV_T_MANY_3") != "v3";
    return wrong == 0 ? 0 : 3;
  });
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.log, "");
}

}  // namespace
}  // namespace initializers
