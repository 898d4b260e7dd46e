// Opening DB where no server is needed: a configuration that does not parse.
#include "orm/db.h"

#include <gtest/gtest.h>

#include "support/pipe_capture.h"

namespace orm {
namespace {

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

}  // namespace
}  // namespace orm
