// DB where no server is needed: a configuration that does not parse, a database that is gone.
#include "orm/db.h"

#include <gtest/gtest.h>

#include "orm/posts/post_store.h"
#include "support/pg_sandbox.h"
#include "support/pipe_capture.h"
#include "support/status_matchers.h"

namespace orm {
namespace {

using testing_support::IsOk;

TEST(DbOpenTest, ParseFailureIsReportedAndNothingIsSent) {
  testing_support::PipeCapture capture;
  StatementLog log({.fd = capture.fd()});
  auto db = DB::Open("host=/tmp port=0 password=secret", log);
  const std::string out = capture.Take();
  ASSERT_FALSE(db);
  EXPECT_TRUE(
      db.error().message().starts_with("cannot parse `host=/tmp port=0 password=xxxxx`: "
                                       "invalid port"))
      << db.error().message();
  EXPECT_NE(out.find("[error] \x1b[0mfailed to initialize database, got error " +
                     db.error().message() + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("secret"), std::string::npos);
}

TEST(DbOpenTest, AWriteThatCannotBeginWritesNoEntry) {
  // The database is gone: no connection, so no "begin" and no statement was ever built.
  auto config = testing_support::ParseIsolated("host=/nonexistent-dir port=5 user=u");
  ASSERT_THAT(config, IsOk());
  testing_support::PipeCapture writes;
  testing_support::PipeCapture reads;
  StatementLog write_log({.fd = writes.fd()});
  StatementLog read_log({.fd = reads.fd()});
  DB write_db(*config, write_log);
  DB read_db(*config, read_log);

  models::Post post;
  post.Title = "t";
  auto inserted = InsertPost(write_db, post);
  ASSERT_FALSE(inserted);
  EXPECT_TRUE(inserted.error().message().starts_with("failed to connect to `host=/nonexistent-dir"))
      << inserted.error().message();
  EXPECT_FALSE(SoftDeletePost(write_db, "1"));
  EXPECT_EQ(writes.Take(), "");

  // A read builds its statement before it asks for a connection, so its failure is written.
  models::Post found;
  EXPECT_FALSE(FindPostByID(read_db, "1", found));
  EXPECT_NE(reads.Take().find("SELECT * FROM \"posts\""), std::string::npos);
}

}  // namespace
}  // namespace orm
