// The function's database session ended by the server (pg_terminate_backend) between requests.
// The pooled connection looks idle until it is used or checked: a request within the second after
// the last liveness check sends its first statement on it and fails once, with the server's
// report of why the session ended and nothing written; every later request runs on a new
// connection. Once the check is due, the dead connection is found and replaced before use.
#include <gtest/gtest.h>

#include <functional>

#include "fault_fixture.h"

namespace fault_test {
namespace {

constexpr std::string_view kApp = "fault-terminate";

// With and without TLS between the function and the server.
class BackendTerminated : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string db = FreshDatabase("fault_terminate");
    const auto& sandbox = testing_support::PgSandbox::Get();
    // TCP, as a deployment reaches its database.
    function_ = std::make_unique<Function>(
        "fault_terminate", "postgres://postgres@127.0.0.1:" + sandbox.port() + "/" + db +
                               "?sslmode=" + GetParam() + "&application_name=" + std::string(kApp));
    sql_ = std::make_unique<SqlSession>(SharedDsn(db));
  }

  // Ends the function's one session and waits until the server has let it go.
  void Terminate() {
    auto pids = Backends(*sql_, std::string(kApp));
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(sql_->Value("SELECT pg_terminate_backend(" + pids[0] + ")"), "t");
    ASSERT_TRUE(Eventually([&] { return Backends(*sql_, std::string(kApp)).empty(); }));
  }

  std::string Count(const std::string& where) {
    return sql_->Value("SELECT count(*) FROM posts WHERE " + where);
  }

  std::unique_ptr<Function> function_;
  std::unique_ptr<SqlSession> sql_;
};

struct Operation {
  std::string name;
  int success;
  std::function<httplib::Result(Function&)> request;
  // The answer when the dead session is hit: the server's report, except for an update, whose
  // lookup fails on it and is not examined, so that the update itself finds no post to change.
  bool lookup_first = false;
};

TEST_P(BackendTerminated, EachOperationFailsAtMostOnceAndWritesOnceAfterItsSessionIsKilled) {
  auto seed = function_->Create("seed");
  ASSERT_TRUE(seed);
  ASSERT_EQ(seed->status, 201) << seed->body << function_->Log();
  std::string id = IdOf(seed->body);
  auto victim = function_->Create("victim");
  ASSERT_TRUE(victim);
  std::string victim_id = IdOf(victim->body);

  std::string title = Unique("created");
  const Operation operations[] = {
      {"create", 201, [&](Function& f) { return f.Create(title); }},
      {"list", 200, [&](Function& f) { return f.Get("/api/v1/posts/"); }},
      {"read", 200, [&](Function& f) { return f.Get("/api/v1/posts/" + id); }},
      {"update", 200, [&](Function& f) { return f.Update(id, "updated"); }, true},
      {"delete", 200, [&](Function& f) { return f.Delete("/api/v1/posts/" + victim_id); }},
  };
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    Terminate();
    auto first = op.request(*function_);
    ASSERT_TRUE(first);
    if (first->status != op.success) {
      EXPECT_EQ(first->status, 500);
      if (op.lookup_first) {
        EXPECT_EQ(first->body, kClientErrorBody);
      } else {
        EXPECT_TRUE(IsServerError(first->body, "FATAL", "57P01",
                                  "terminating connection due to administrator command"));
      }
    }
    auto again = op.request(*function_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, op.success) << again->body << function_->Log();
  }
  // Each write is there once: a failed try wrote nothing, the repeated one wrote its row.
  EXPECT_EQ(Count("title = '" + title + "'"), "1");
  EXPECT_EQ(Count("id = " + id + " AND title = 'updated' AND deleted_at IS NULL"), "1");
  EXPECT_EQ(Count("id = " + victim_id + " AND deleted_at IS NOT NULL"), "1");
  EXPECT_EQ(Count("true"), "3");
  EXPECT_EQ(function_->ColdStarts(), 1);
}

TEST_P(BackendTerminated, AConnectionDeadForLongerThanTheCheckIntervalIsReplacedBeforeUse) {
  auto seed = function_->Create("seed");
  ASSERT_TRUE(seed);
  ASSERT_EQ(seed->status, 201) << seed->body << function_->Log();
  std::string title = Unique("created");
  Terminate();
  // The pool checks a connection taken again when more than a second has passed since its last
  // check; this wait makes the check due, it measures nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto created = function_->Create(title);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201) << created->body << function_->Log();
  EXPECT_EQ(Count("title = '" + title + "'"), "1");
  EXPECT_EQ(Backends(*sql_, std::string(kApp)).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Tls, BackendTerminated, ::testing::Values("disable", "require"),
                         [](const auto& info) { return "sslmode_" + info.param; });

}  // namespace
}  // namespace fault_test
