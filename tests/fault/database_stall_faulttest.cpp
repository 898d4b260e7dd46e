// A database that stops answering (a statement that waits on a lock nobody releases) while a write
// is under way: the gateway's time limit answers 504 and stops the process, as Lambda does with a
// function that runs out of time. The write it left open never commits, and a new process serves
// once the database answers again.
#include <gtest/gtest.h>

#include <future>

#include "fault_fixture.h"

namespace fault_test {
namespace {

constexpr std::string_view kApp = "fault-stall";

TEST(DatabaseStall, TimedOutWriteAnswers504AndNeverCommits) {
  std::string db = FreshDatabase("fault_stall");
  const auto& sandbox = testing_support::PgSandbox::Get();
  Function function("fault_stall",
                    "postgres://postgres@/" + db + "?host=" + sandbox.Var("SOCKET_DIR") +
                        "&port=" + sandbox.port() + "&application_name=" + std::string(kApp),
                    {"--timeout", "2"});
  auto seed = function.Create("seed");
  ASSERT_TRUE(seed);
  ASSERT_EQ(seed->status, 201) << seed->body << function.Log();
  auto processes = function.Processes();

  SqlSession sql(SharedDsn(db));
  SqlSession holder(SharedDsn(db));
  holder.Exec("BEGIN; LOCK TABLE posts IN EXCLUSIVE MODE");
  std::string title = Unique("stalled");
  auto answer = std::async(std::launch::async, [&] { return function.Create(title); });
  std::string held_pid;
  ASSERT_TRUE(Eventually([&] {
    held_pid = sql.Value("SELECT pid FROM pg_stat_activity WHERE application_name = '" +
                         std::string(kApp) + "' AND wait_event_type = 'Lock'");
    return !held_pid.empty();
  })) << function.Log();
  auto timed_out = answer.get();
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->status, 504);
  EXPECT_EQ(timed_out->body, R"({"message":"Endpoint request timed out"})");

  holder.Exec("ROLLBACK");
  ASSERT_TRUE(Eventually([&] {
    return sql.Value("SELECT count(*) FROM pg_stat_activity WHERE pid = " + held_pid) == "0";
  }));
  EXPECT_EQ(sql.Value("SELECT count(*) FROM posts WHERE title = '" + title + "'"), "0");

  auto next = function.Create(title);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 201) << next->body << function.Log();
  EXPECT_EQ(sql.Value("SELECT count(*) FROM posts WHERE title = '" + title + "'"), "1");
  EXPECT_EQ(function.ColdStarts(), 2);
  EXPECT_NE(function.Processes(), processes);
}

}  // namespace
}  // namespace fault_test
