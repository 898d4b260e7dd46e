// PostgreSQL stopped and started again under a serving function: while it is down, the requests
// that need it answer 500 with the error document and the rest of the API goes on; once it is back,
// the same process serves again, with nothing restarted.
#include <gtest/gtest.h>

#include "fault_fixture.h"
#include "support/fake_runtime_api.h"
#include "support/temp_dir.h"

namespace fault_test {
namespace {

// A cluster of this test's own (scripts/pg-sandbox with a private state folder), which it may
// pause and resume without disturbing the shared sandbox of the other tests.
class PrivateCluster {
 public:
  PrivateCluster() : dir_(home_.Path("sandbox")) {
    Run("start");
    state_ = SandboxState(dir_);
  }
  ~PrivateCluster() { Run("stop"); }

  void Run(const std::string& command) {
    auto run = testing_support::RunProcess(
        std::string(getenv("POSTS_SOURCE_DIR")) + "/scripts/pg-sandbox", {command},
        {{"PG_SANDBOX_DIR", dir_}}, "", std::chrono::seconds(90));
    ASSERT_EQ(run.exit_status, 0) << command << ": " << run.out << run.err;
  }
  // As a deployment reaches its database: TCP, TLS, a password login.
  std::string DbUrl() {
    return "postgres://" + state_["PG_SANDBOX_SCRAM_USER"] + ":" + password() +
           "@127.0.0.1:" + state_["PG_SANDBOX_PORT"] + "/" + state_["PG_SANDBOX_DATABASE"] +
           "?sslmode=require";
  }
  std::string password() { return state_["PG_SANDBOX_SCRAM_PASSWORD"]; }
  std::string Dsn() {
    return "host=" + state_["PG_SANDBOX_SOCKET_DIR"] + " port=" + state_["PG_SANDBOX_PORT"] +
           " dbname=" + state_["PG_SANDBOX_DATABASE"] + " user=postgres sslmode=disable";
  }

 private:
  testing_support::TempDir home_;  // the cluster's state folder, gone with the test
  std::string dir_;
  std::map<std::string, std::string> state_;
};

TEST(DatabaseRestart, OutageAnswers500ThenTheSameProcessServesAgain) {
  PrivateCluster cluster;
  Function function("fault_restart", cluster.DbUrl());

  std::string before_title = Unique("before");
  auto before = function.Create(before_title);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 201) << before->body << function.Log();
  std::string id = IdOf(before->body);
  const auto processes = function.Processes();
  ASSERT_EQ(processes.size(), 1u);

  cluster.Run("pause");

  // The first request may still find the pooled connection that the shutdown ended: the server
  // said why before it went ("terminating connection due to administrator command"). Every later
  // one fails to connect, a client error whose data is private.
  auto first = function.Get("/api/v1/posts/");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 500);
  EXPECT_TRUE(first->body == kClientErrorBody ||
              IsServerError(first->body, "FATAL", "57P01",
                            "terminating connection due to administrator command"))
      << first->body;
  std::string lost_title = Unique("during");
  const std::vector<std::pair<std::string, std::function<httplib::Result()>>> during = {
      {"list", [&] { return function.Get("/api/v1/posts/"); }},
      {"read", [&] { return function.Get("/api/v1/posts/" + id); }},
      {"create", [&] { return function.Create(lost_title); }},
      {"update", [&] { return function.Update(id, "changed while down"); }},
      {"delete", [&] { return function.Delete("/api/v1/posts/" + id); }},
  };
  for (const auto& [name, request] : during) {
    auto answer = request();
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(answer->status, 500) << name;
    EXPECT_EQ(answer->body, kClientErrorBody) << name;
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json; charset=utf-8");
  }
  // What needs no database still works.
  auto ping = function.Get("/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, R"({"message":"pong"})");

  // A process that starts while the database is down stops at its cold start; the gateway
  // answers like API Gateway does for a function that failed.
  Function late("fault_restart_late", cluster.DbUrl());
  auto refused = late.Get("/ping");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 502);
  EXPECT_EQ(refused->body, R"({"message":"Internal server error"})");
  EXPECT_TRUE(late.gateway().run().WaitForErrors(" Failed to connect database\n")) << late.Log();

  cluster.Run("resume");

  // The next request starts a new process, which connects.
  auto late_read = late.Get("/api/v1/posts/" + id);
  ASSERT_TRUE(late_read);
  EXPECT_EQ(late_read->status, 200) << late_read->body << late.Log();
  EXPECT_EQ(late.ColdStarts(), 2);

  auto read = function.Get("/api/v1/posts/" + id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200) << read->body << function.Log();
  EXPECT_NE(read->body.find(R"("Title":")" + before_title + '"'), std::string::npos) << read->body;
  std::string after_title = Unique("after");
  auto after = function.Create(after_title);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 201) << after->body;
  auto updated = function.Update(id, "changed after");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, 200) << updated->body;

  // Served by the process that was there before the outage: no second cold start.
  EXPECT_EQ(function.Processes(), processes);
  EXPECT_EQ(function.ColdStarts(), 1) << function.Log();
  // The failures were logged without the password.
  ASSERT_FALSE(cluster.password().empty());
  EXPECT_EQ(function.Log().find(cluster.password()), std::string::npos);
  EXPECT_EQ(late.Log().find(cluster.password()), std::string::npos);

  // Nothing of the failed writes reached the table; the later ones did, once each.
  SqlSession sql(cluster.Dsn());
  EXPECT_EQ(sql.Value("SELECT count(*) FROM posts WHERE title = '" + lost_title + "'"), "0");
  EXPECT_EQ(sql.Value("SELECT count(*) FROM posts WHERE title = '" + after_title + "'"), "1");
  EXPECT_EQ(sql.Value("SELECT title || '|' || (deleted_at IS NULL) FROM posts WHERE id = " + id),
            "changed after|true");
  EXPECT_EQ(sql.Value("SELECT count(*) FROM posts"), "2");
}

}  // namespace
}  // namespace fault_test
