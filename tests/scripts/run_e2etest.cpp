// scripts/run as a person types it: real builds, real PostgreSQL, real HTTP through local-gateway.
// Each run keeps its development database in a folder of the test's own (POSTS_DEV_DB), never the
// checkout's build/dev-db.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "local_gateway/gateway_process.h"
#include "support/temp_dir.h"

namespace {

using local_gateway_test::BuildDir;
using local_gateway_test::ChildRun;
using namespace std::chrono_literals;

std::string SourceDir() {
  const char* dir = std::getenv("POSTS_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

// A scripts/run in progress: it builds (a no-op when the build is current), starts its database,
// makes a cold start and prints its banner; Stop is Ctrl-C.
class ScriptRun {
 public:
  ScriptRun(const std::string& dev_db, std::vector<std::string> args,
            std::vector<std::string> env = {})
      : run_(SourceDir() + "/scripts/run", std::move(args), With(std::move(env), dev_db)) {}
  ~ScriptRun() { Stop(); }

  // Waits for the banner; returns the API's base URL ("" when the run ended or took too long).
  std::string WaitUntilServing() {
    std::regex banner("The posts API is served on (http://[^ ]+) ");
    std::smatch m;
    // Output alone does not tell that the run ended: look again every second.
    for (auto deadline = std::chrono::steady_clock::now() + 240s;
         std::chrono::steady_clock::now() < deadline && !Ended();) {
      auto served = [&](const std::string& out, const std::string&) {
        return std::regex_search(out, m, banner);
      };
      if (run_.WaitFor(served, 1s)) break;
    }
    std::string out = run_.Out();
    return std::regex_search(out, m, banner) ? m[1].str() : "";
  }
  // Waits until the run has exited; returns its exit status (-1 for a signal).
  int Exit() {
    int status = run_.Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Stop() {
    if (run_.pid() > 0 && !stopped_) {
      ::kill(run_.pid(), SIGINT);
      stopped_ = true;
    }
    return Exit();
  }
  std::string Out() { return run_.Out(); }
  std::string Err() { return run_.Err(); }
  std::string Output() { return run_.Out() + run_.Err(); }
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return run_.WaitForOutput(text, timeout);
  }
  bool WaitFor(const std::function<bool(const std::string&)>& ready,
               std::chrono::milliseconds timeout = 30s) {
    return run_.WaitFor([&](const std::string& out, const std::string&) { return ready(out); },
                        timeout);
  }
  pid_t pid() const { return run_.pid(); }

 private:
  static std::vector<std::string> With(std::vector<std::string> env, const std::string& dev_db) {
    env.push_back("POSTS_DEV_DB=" + dev_db);
    return env;
  }
  bool Ended() {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(run_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
               0 &&
           info.si_pid != 0;
  }

  ChildRun run_;
  bool stopped_ = false;
};

struct Split {
  std::string origin, prefix;  // "http://127.0.0.1:3000" and "" or "/prod"
};
Split SplitUrl(const std::string& url) {
  std::smatch m;
  std::regex_match(url, m, std::regex("(http://[^/]+)(.*)"));
  return {m[1], m[2]};
}

// The posts listed, as a body.
std::string List(const std::string& url) {
  Split u = SplitUrl(url);
  httplib::Client client(u.origin);
  client.set_read_timeout(30s);
  auto listed = client.Get(u.prefix + "/api/v1/posts/");
  EXPECT_TRUE(listed && listed->status == 200) << url;
  return listed ? listed->body : "";
}

// The README's examples: create a post, then list them; returns the list's body.
std::string CreateAndList(const std::string& url, const std::string& title) {
  Split u = SplitUrl(url);
  httplib::Client client(u.origin);
  client.set_read_timeout(30s);
  auto ping = client.Get(u.prefix + "/ping");
  EXPECT_TRUE(ping && ping->status == 200) << url;
  auto created =
      client.Post(u.prefix + "/api/v1/posts/",
                  R"({"title":")" + title + R"(","body":"First post"})", "application/json");
  EXPECT_TRUE(created && created->status == 201) << url;
  return List(url);
}

class ScriptsRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DB_URL") != nullptr || std::filesystem::exists(SourceDir() + "/.env")) {
      GTEST_SKIP() << "DB_URL is given (environment or .env): scripts/run would use that database";
    }
    // The server runs as postgres when the tests run as root: it must reach the kept data.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
  }
  testing_support::TempDir dir_;
};

TEST_F(ScriptsRunTest, TwoRunsServeSideBySideAndStoppingOneLeavesTheOther) {
  std::string dev_db = dir_.Path("dev-db");
  ScriptRun first(dev_db, {"--port", "0"});
  std::string first_url = first.WaitUntilServing();
  ASSERT_NE(first_url, "") << first.Output();
  ScriptRun second(dev_db, {"--port", "0"});
  std::string second_url = second.WaitUntilServing();
  ASSERT_NE(second_url, "") << second.Output();
  EXPECT_NE(first.Out().find("development database in " + dev_db), std::string::npos);
  EXPECT_NE(second.Out().find("this run gets a throwaway database"), std::string::npos);

  // Separate databases: each sees only its own post.
  std::string first_posts = CreateAndList(first_url, "from the first run");
  std::string second_posts = CreateAndList(second_url, "from the second run");
  EXPECT_NE(first_posts.find("from the first run"), std::string::npos);
  EXPECT_EQ(first_posts.find("from the second run"), std::string::npos);
  EXPECT_NE(second_posts.find("from the second run"), std::string::npos);

  EXPECT_EQ(second.Stop(), 130) << second.Output();
  EXPECT_FALSE(std::filesystem::exists(SourceDir() + "/build/run/" + std::to_string(second.pid())));
  EXPECT_NE(CreateAndList(first_url, "after the second stopped").find("from the first run"),
            std::string::npos);
  first.Stop();

  // The development database outlives its run: the next one serves the same posts.
  ScriptRun again(dev_db, {"--port", "0"});
  std::string again_url = again.WaitUntilServing();
  ASSERT_NE(again_url, "") << again.Output();
  EXPECT_NE(List(again_url).find("after the second stopped"), std::string::npos);
  again.Stop();
  ScriptRun fresh(dev_db, {"--port", "0", "--fresh-db"});
  std::string fresh_url = fresh.WaitUntilServing();
  ASSERT_NE(fresh_url, "") << fresh.Output();
  EXPECT_EQ(List(fresh_url).find("from the first run"), std::string::npos);
  fresh.Stop();
  ScriptRun remove(dev_db, {"--remove-db"});
  EXPECT_EQ(remove.Exit(), 0) << remove.Output();
  EXPECT_FALSE(std::filesystem::exists(dev_db + "/data"));
}

// A run killed outright cannot clean up; the next run clears what it left (its folder, its
// throwaway database, its orphaned gateway) and leaves the live run alone.
TEST_F(ScriptsRunTest, TheNextRunClearsWhatAKilledRunLeft) {
  std::string dev_db = dir_.Path("dev-db");
  ScriptRun live(dev_db, {"--port", "0"});
  std::string live_url = live.WaitUntilServing();
  ASSERT_NE(live_url, "") << live.Output();
  ScriptRun killed(dev_db, {"--port", "0"});
  std::string killed_url = killed.WaitUntilServing();
  ASSERT_NE(killed_url, "") << killed.Output();
  std::string left = SourceDir() + "/build/run/" + std::to_string(killed.pid());
  ASSERT_TRUE(std::filesystem::exists(left + "/pg-sandbox/env"));
  // Reaped here (a zombie still counts as alive); its orphaned gateway keeps the output open, so
  // waiting for the output's end as Exit does would wait for the next run.
  ::kill(killed.pid(), SIGKILL);
  ::waitpid(killed.pid(), nullptr, 0);

  ScriptRun next(dev_db, {"--port", "0"});
  std::string next_url = next.WaitUntilServing();
  ASSERT_NE(next_url, "") << next.Output();
  EXPECT_FALSE(std::filesystem::exists(left));
  Split u = SplitUrl(killed_url);
  httplib::Client orphan(u.origin);
  orphan.set_connection_timeout(2s);
  EXPECT_FALSE(orphan.Get(u.prefix + "/ping")) << "the killed run's gateway still serves";
  EXPECT_NE(CreateAndList(live_url, "still served").find("still served"), std::string::npos);
}

// --watch: a change under src/ rebuilds bootstrap while the service keeps serving; the gateway
// retires the idle process of the old build, so the next request is a cold start of the new one,
// and the development database still holds the posts made before. The change is a touch of one
// source file: the rebuild and the reload are real, the code stays as it is.
TEST_F(ScriptsRunTest, WatchRebuildsAndTheNextRequestRunsTheNewBuild) {
  ScriptRun run(dir_.Path("dev-db"), {"--port", "0", "--watch"});
  std::string url = run.WaitUntilServing();
  ASSERT_NE(url, "") << run.Output();
  ASSERT_TRUE(run.WaitForOutput("run: watching")) << run.Output();
  CreateAndList(url, "before the rebuild");
  std::size_t seen = run.Out().size();

  std::filesystem::path source = SourceDir() + "/src/routes/index.cpp";
  std::filesystem::last_write_time(source, std::filesystem::file_time_type::clock::now());
  ASSERT_TRUE(run.WaitForOutput("run: rebuilt bootstrap", 100s)) << run.Output();

  std::string posts = List(url);
  EXPECT_NE(posts.find("before the rebuild"), std::string::npos) << posts;
  // The access line (its path under the template's stage) may follow the answer.
  std::regex served_by_new("GET \\S*/api/v1/posts/ 200 .* cold fn-2");
  EXPECT_TRUE(run.WaitFor([&](const std::string& out) {
    return std::regex_search(out.substr(std::min(seen, out.size())), served_by_new);
  })) << run.Out().substr(seen);
}

// Refusals that come before anything is installed, built or started.
TEST_F(ScriptsRunTest, ATakenPortOrABadOptionStopsBeforeAnythingStarts) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--port", port}, "127.0.0.1:" + port + " is taken"},
      {{"--port", "65536"}, "--port takes a number from 0 to 65535"},
      {{"--preset", "fast"}, "--preset takes release or debug"},
  };
  for (const Case& c : cases) {
    ScriptRun run(dir_.Path("dev-db"), c.args);
    EXPECT_EQ(run.Exit(), 1) << c.message;
    EXPECT_NE(run.Err().find(c.message), std::string::npos) << run.Output();
    EXPECT_EQ(run.Out().find("setup:"), std::string::npos) << run.Output();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("dev-db")));
  ::close(listener);
}

// A database given by DB_URL is checked by one cold start before the banner.
TEST(ScriptsRunDbUrl, AGivenDatabaseIsCheckedBeforeServing) {
  if (std::getenv("DB_URL") != nullptr || std::filesystem::exists(SourceDir() + "/.env")) {
    GTEST_SKIP() << "DB_URL is given (environment or .env)";
  }
  testing_support::TempDir dir;
  struct Case {
    std::string db_url, message;
  } cases[] = {
      {"", "DB_URL is set but empty"},
      {"postgres://nobody:s3cret@127.0.0.1:1/x",
       "the function's cold start failed (its reason is above)"},
  };
  for (const Case& c : cases) {
    ScriptRun run(dir.Path("dev-db"), {"--port", "0"}, {"DB_URL=" + c.db_url});
    EXPECT_EQ(run.Exit(), 1) << run.Output();
    EXPECT_NE(run.Err().find(c.message), std::string::npos) << run.Output();
    EXPECT_EQ(run.Output().find("s3cret"), std::string::npos) << "the password is shown";
    EXPECT_EQ(run.Out().find("The posts API is served"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path("dev-db")));
}

// env-value reads a variable as the function does: the environment wins, then .env in any form
// the function accepts.
TEST(EnvValue, ReadsAVariableByTheFunctionsRules) {
  testing_support::TempDir dir;
  struct Case {
    std::string env_file;
    std::vector<std::string> env;
    int status;
    std::string out;
  } cases[] = {
      {"DB_URL: postgres://colon\n", {}, 0, "postgres://colon\n"},
      {"export DB_URL=postgres://exported # note\n", {}, 0, "postgres://exported\n"},
      {"export DB_URL=\n", {}, 0, "\n"},
      {"DB_URL=postgres://file\n",
       {"DB_URL=postgres://environment"},
       0,
       "postgres://environment\n"},
      {"DB_URL=postgres://file\n", {"DB_URL="}, 0, "\n"},
      {"OTHER=1\n", {}, 3, ""},
      {"DB_URL=\"unterminated\n", {}, 1, ""},
  };
  for (const Case& c : cases) {
    std::string file = dir.Write(".env", c.env_file);
    ChildRun run(BuildDir() + "/env-value", {"DB_URL", file}, c.env);
    int status = run.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << c.env_file;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.env_file << run.Err();
    EXPECT_EQ(run.Out(), c.out) << c.env_file;
  }
}

}  // namespace
