#include "web/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/post.h"
#include "pg/wire/server_error.h"
#include "support/output_capture.h"
#include "support/recording_writer.h"

namespace web {
namespace {

using testing_support::RecordingWriter;

class RenderTest : public ::testing::Test {
 protected:
  RenderTest() { c_.Reset(request_, w_); }

  base::HttpRequest request_;
  RecordingWriter w_;
  RequestContext c_{1};
};

TEST_F(RenderTest, MessageWithStatusAndContentType) {
  RenderJson(c_, 200, "message", "pong");
  EXPECT_EQ(w_.status, 200);
  EXPECT_EQ(w_.header["Content-Type"], std::vector<std::string>{"application/json; charset=utf-8"});
  EXPECT_EQ(w_.body, R"({"message":"pong"})");
}

TEST_F(RenderTest, StringEscaping) {
  RenderJson(c_, 201, "message",
             std::string("a<b&c>d \"q\" \\ \n\t\x01\b\f \u2028\u2029 \xff é 😀"));
  EXPECT_EQ(w_.status, 201);
  EXPECT_EQ(w_.body,
            R"({"message":"a\u003cb\u0026c\u003ed \"q\" \\ \n\t\u0001\u0008\u000c \u2028\u2029 )"
            R"(\ufffd é 😀"})");
}

TEST_F(RenderTest, ExistingContentTypeStays) {
  c_.ResponseHeader()["Content-Type"] = {"application/problem+json"};
  RenderJson(c_, 200, "message", "x");
  EXPECT_EQ(w_.header["Content-Type"], std::vector<std::string>{"application/problem+json"});
}

TEST_F(RenderTest, ErrorsRenderByTheirPublicFieldsOnly) {
  RenderJson(c_, 500, "error", base::Error("record not found", "RecordNotFound"));
  EXPECT_EQ(w_.body, R"({"error":{}})");
  EXPECT_EQ(w_.body.find("record not found"), std::string::npos);

  RecordingWriter w;
  c_.Reset(request_, w);
  pg::ServerError fields;
  fields.severity = "ERROR";
  fields.code = "42P01";
  fields.message = "relation \"posts\" does not exist";
  fields.position = 15;
  fields.file = "parse_relation.c";
  fields.line = 1392;
  fields.routine = "parserOpenTable";
  RenderJson(c_, 500, "error", pg::MakeServerError(fields));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(
      w.body,
      R"({"error":{"Severity":"ERROR","Code":"42P01","Message":"relation \"posts\" does not )"
      R"(exist","Detail":"","Hint":"","Position":15,"InternalPosition":0,"InternalQuery":"",)"
      R"("Where":"","SchemaName":"","TableName":"","ColumnName":"","DataTypeName":"",)"
      R"("ConstraintName":"","File":"parse_relation.c","Line":1392,"Routine":"parserOpenTable"}})");
}

TEST_F(RenderTest, AfterACommittedStatusTheBodyStillFollows) {
  c_.AbortWithStatus(400);  // what a binding failure does
  RenderJson(c_, 201, "message", "created anyway");
  EXPECT_EQ(w_.status, 400);
  EXPECT_EQ(w_.status_calls, 1);
  EXPECT_EQ(w_.header["Content-Type"], std::vector<std::string>{"application/json; charset=utf-8"});
  EXPECT_EQ(w_.body, R"({"message":"created anyway"})");
}

TEST_F(RenderTest, EncodingFailureAnswers500WithAnEmptyErrorAndRecordsAPrivateError) {
  models::Post post;
  post.ID = 7;
  post.CreatedAt = base::Instant{253402300800, 0, 0};  // year 10000
  HandlerChain chain = {
      [&](RequestContext& c) { RenderJson(c, 200, "post", post); },
      [&](RequestContext& c) { c.Write("must not run"); },
  };
  c_.SetChain(&chain);
  c_.Next();
  EXPECT_TRUE(c_.IsAborted());
  EXPECT_EQ(w_.status, 500);
  EXPECT_EQ(w_.body, R"({"error":{}})");
  EXPECT_EQ(w_.header["Content-Type"], std::vector<std::string>{"application/json; charset=utf-8"});
  ASSERT_EQ(c_.errors().size(), 1u);
  EXPECT_TRUE(c_.errors()[0].IsType(kErrorTypePrivate));
  EXPECT_EQ(c_.errors()[0].error.message(), "Time.MarshalJSON: year outside of range [0,9999]");

  // A status committed before (a binding failure's 400) stays; the body says what failed.
  RecordingWriter w;
  c_.Reset(request_, w);
  c_.AbortWithStatus(400);
  RenderJson(c_, 201, "post", post);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.status_calls, 1);
  EXPECT_EQ(w.body, R"({"error":{}})");
}

}  // namespace
}  // namespace web
