// LoadDatabase when the database cannot be reached: the statement log's error entry on standard
// output, then the fatal line on standard error and exit status 1.
#include "initializers/database.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "base/log.h"
#include "support/tcp_proxy.h"

namespace initializers {
namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

// The line of database.cpp that opens DB: the error entry names it.
int OpenLine() {
  std::ifstream in(std::string(std::getenv("POSTS_SOURCE_DIR")) + "/src/initializers/database.cpp");
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.find("orm::DB::Open(") != std::string::npos) return n;
  }
  return -1;
}

TEST(LoadDatabaseTest, UnreachableDatabaseIsAFatalStop) {
  const std::string port = std::to_string(testing_support::ClosedPort());
  const std::string url = "postgres://posts:secret@127.0.0.1:" + port + "/posts?sslmode=disable";
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    base::SetLogFd(err[1]);
    ::close(out[0]);
    ::close(err[0]);
    ::setenv("DB_URL", url.c_str(), 1);
    LoadDatabase();
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  const std::string stdout_text = ReadAll(out[0]);
  const std::string stderr_text = ReadAll(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);

  // The caller's path in the project, whichever folder the build ran in.
  const std::string location = "src/initializers/database.cpp:" + std::to_string(OpenLine());
  const std::string reason =
      "failed to connect to `host=127.0.0.1 user=posts database=posts`: "
      "dial error (dial tcp 127.0.0.1:" +
      port + ": Connection refused)";
  const std::regex entry("\r\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.*)",
                         std::regex::extended);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(stdout_text, m, entry)) << stdout_text;
  EXPECT_EQ(m[1].str(), "\x1b[35m" + location + "\n\x1b[0m\x1b[31m[error] \x1b[0m" +
                            "failed to initialize database, got error " + reason + "\n");
  EXPECT_TRUE(std::regex_match(
      stderr_text, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to "
                              "connect database\n")))
      << stderr_text;
  EXPECT_EQ(stdout_text.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace initializers
