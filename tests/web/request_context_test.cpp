#include "web/request_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/recording_writer.h"

namespace web {
namespace {

using testing_support::RecordingWriter;

class RequestContextTest : public ::testing::Test {
 protected:
  RequestContextTest() : context_(1) { context_.Reset(request_, writer_); }

  base::HttpRequest request_;
  RecordingWriter writer_;
  RequestContext context_;
};

TEST_F(RequestContextTest, ChainRunsInOrderAndMiddlewareRegainsControl) {
  std::vector<std::string> trace;
  HandlerChain chain = {
      [&](RequestContext& c) {
        trace.push_back("log before");
        c.Next();
        trace.push_back("log after");
      },
      [&](RequestContext& c) { trace.push_back("recovery"); },  // does not call Next
      [&](RequestContext& c) { trace.push_back("handler"); },
  };
  context_.SetChain(&chain);
  context_.Next();
  EXPECT_EQ(trace, (std::vector<std::string>{"log before", "recovery", "handler", "log after"}));
}

TEST_F(RequestContextTest, AbortStopsLaterEntriesButNotTheRunningOne) {
  std::vector<std::string> trace;
  HandlerChain chain = {
      [&](RequestContext& c) {
        c.Next();
        trace.push_back("first after");
      },
      [&](RequestContext& c) {
        c.AbortWithStatus(401);
        trace.push_back("aborting entry goes on");
      },
      [&](RequestContext& c) { trace.push_back("never"); },
  };
  context_.SetChain(&chain);
  context_.Next();
  EXPECT_EQ(trace, (std::vector<std::string>{"aborting entry goes on", "first after"}));
  EXPECT_TRUE(context_.IsAborted());
  EXPECT_EQ(writer_.status, 401);
}

TEST_F(RequestContextTest, CommittedStatusNeverChanges) {
  context_.SetStatus(0);
  context_.SetStatus(-5);
  EXPECT_EQ(context_.status(), 200);
  context_.SetStatus(400);
  EXPECT_FALSE(context_.Committed());
  EXPECT_EQ(context_.written_size(), -1);
  context_.CommitHeader();
  context_.CommitHeader();
  EXPECT_EQ(writer_.status_calls, 1);
  context_.SetStatus(500);
  context_.AbortWithStatus(201);
  context_.Write("abc");
  context_.Write("de");
  EXPECT_EQ(context_.status(), 400);
  EXPECT_EQ(writer_.status, 400);
  EXPECT_EQ(writer_.status_calls, 1);
  EXPECT_EQ(writer_.body, "abcde");
  EXPECT_EQ(context_.written_size(), 5);
  // Headers stay writable after the commit.
  context_.ResponseHeader()["X-Late"].push_back("yes");
  EXPECT_EQ(writer_.header["X-Late"], std::vector<std::string>{"yes"});
}

TEST_F(RequestContextTest, WriteCommitsThePendingStatus) {
  context_.SetStatus(201);
  context_.Write("");
  EXPECT_TRUE(context_.Committed());
  EXPECT_EQ(context_.written_size(), 0);
  EXPECT_EQ(writer_.status, 201);
}

TEST(RequestContextDebug, OverrideWarningOnlyInDebugMode) {
  for (bool debug : {true, false}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    base::HttpRequest request;
    RecordingWriter writer;
    RequestContext context(1, DebugOutput(debug, fds[1]));
    context.Reset(request, writer);
    context.AbortWithStatus(400);
    context.SetStatus(200);
    close(fds[1]);
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(got, debug ? "[TRELLIS-debug] [WARNING] Headers were already written. Wanted to "
                           "override status code 400 with 200\n"
                         : "");
  }
}

TEST_F(RequestContextTest, ErrorsKeepTypeBitsAndResetClearsEverything) {
  context_.RecordError(base::Error("encode failed"));
  context_.RecordError(base::Error("bad body")).SetType(kErrorTypeBind);
  ASSERT_EQ(context_.errors().size(), 2u);
  EXPECT_TRUE(context_.errors()[0].IsType(kErrorTypePrivate));
  EXPECT_FALSE(context_.errors()[1].IsType(kErrorTypePrivate));
  EXPECT_TRUE(context_.errors()[1].IsType(kErrorTypeBind));

  std::string path = "/api/v1/posts/5";
  ASSERT_TRUE(context_.params().Push({"id", std::string_view(path).substr(14)}));
  EXPECT_FALSE(context_.params().Push({"extra", "x"}));  // capacity is fixed
  EXPECT_EQ(context_.Param("id"), "5");
  EXPECT_EQ(context_.Param("missing"), "");
  context_.AbortWithStatus(500);

  RecordingWriter next_writer;
  context_.Reset(request_, next_writer);
  EXPECT_TRUE(context_.errors().empty());
  EXPECT_EQ(context_.Param("id"), "");
  EXPECT_EQ(context_.status(), 200);
  EXPECT_FALSE(context_.Committed());
  EXPECT_FALSE(context_.IsAborted());
}

}  // namespace
}  // namespace web
