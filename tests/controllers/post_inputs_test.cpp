// BindPostInput through a router: the records' field orders reach every decoder, and a failure
// answers 400 at once without showing its text.
#include "controllers/post_inputs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/output_capture.h"
#include "support/recording_writer.h"
#include "web/binding/bind_cases.h"
#include "web/render.h"
#include "web/router.h"

namespace controllers {
namespace {

using web::Clock;
using web::ErrorEntry;
using web::Mode;
using web::RenderJson;
using web::RequestContext;
using web::RouteGroup;
using web::Router;
using web::RouterOptions;

using testing_support::OutputCapture;
using testing_support::RecordingWriter;

// What the handler saw right after binding.
struct Seen {
  bool bound = false;
  int status = 0;
  bool committed = false;
  bool aborted = false;
  std::vector<ErrorEntry> errors;
  std::string title, body;
};

// A router with the post routes whose handlers bind, note what they saw, and go on to render
// their usual status, as the post handlers do.
class BindThroughRouter : public ::testing::TestWithParam<Mode> {
 protected:
  BindThroughRouter()
      : router_(RouterOptions{.mode = GetParam(),
                              .out_fd = out_.fd(),
                              .err_fd = err_.fd(),
                              .clock = Clock(),
                              .is_terminal = [](int) { return false; }}) {
    RouteGroup posts = router_.Group("/api/v1").Group("/posts");
    EXPECT_TRUE(posts.POST("/", "CreatePost", [this](RequestContext& c) {
      CreatePostInput input;
      base::Status bound = BindPostInput(c, input);
      Note(c, bound, input.Title, input.Body);
      RenderJson(c, 201, "post", input.Title + "|" + input.Body);
    }));
    EXPECT_TRUE(posts.PUT("/:id", "UpdatePost", [this](RequestContext& c) {
      UpdatePostInput input;
      base::Status bound = BindPostInput(c, input);
      Note(c, bound, input.Title, input.Body);
      RenderJson(c, 200, "post", input.Title + "|" + input.Body);
    }));
    out_.Take();
  }

  void Note(RequestContext& c, const base::Status& bound, std::string title, std::string body) {
    seen_ = Seen{bound.has_value(), c.status(),       c.Committed(),  c.IsAborted(),
                 c.errors(),        std::move(title), std::move(body)};
  }

  RecordingWriter Serve(std::string method, std::string path, std::string content_type,
                        std::string body, std::string query = "") {
    base::HttpRequest r = web::binding::testing::MakeRequest(content_type, std::move(body),
                                                             std::move(query), std::move(method));
    r.url.path = std::move(path);
    RecordingWriter w;
    router_.Serve(r, w);
    return w;
  }

  OutputCapture out_;
  OutputCapture err_;
  Router router_;
  std::optional<Seen> seen_;
};

TEST_P(BindThroughRouter, SuccessChangesNothingInTheResponse) {
  RecordingWriter w = Serve("POST", "/api/v1/posts/", "application/json; charset=utf-8",
                            R"({"title":"a","BODY":"b"})");
  ASSERT_TRUE(seen_);
  EXPECT_TRUE(seen_->bound);
  EXPECT_FALSE(seen_->committed);
  EXPECT_FALSE(seen_->aborted);
  EXPECT_TRUE(seen_->errors.empty());
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, R"({"post":"a|b"})");
  EXPECT_NE(out_.Take().find("| 201 |"), std::string::npos);
}

TEST_P(BindThroughRouter, FailureCommits400AtOnceAndStaysPrivate) {
  RecordingWriter w =
      Serve("POST", "/api/v1/posts/", "application/json", R"({"Title":5,"Body":"b"})");
  ASSERT_TRUE(seen_);
  EXPECT_FALSE(seen_->bound);
  // Right after binding, before the handler renders anything.
  EXPECT_TRUE(seen_->committed);
  EXPECT_EQ(seen_->status, 400);
  EXPECT_TRUE(seen_->aborted);
  ASSERT_EQ(seen_->errors.size(), 1u);
  EXPECT_EQ(seen_->errors[0].type, web::kErrorTypeBind);
  EXPECT_EQ(seen_->title, "");
  EXPECT_EQ(seen_->body, "b");

  // The handler's later 201 does not change the committed 400; its body still follows.
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.status_calls, 1);
  EXPECT_EQ(w.body, R"({"post":"|b"})");

  std::string log = out_.Take();
  EXPECT_NE(log.find("| 400 |"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error #"), std::string::npos) << log;
  EXPECT_EQ(log.find("unmarshal"), std::string::npos) << log;
  if (GetParam() == Mode::kDebug) {
    EXPECT_NE(log.find("Wanted to override status code 400 with 201"), std::string::npos) << log;
  }
}

TEST_P(BindThroughRouter, EveryDecoderIsReachable) {
  struct Case {
    std::string method, content_type, body, query;
    int status;
    std::string title, body_field;
  } cases[] = {
      {"POST", "application/xml", "<p><Title>t</Title><Body>b</Body></p>", "", 201, "t", "b"},
      {"POST", "application/x-yaml", "title: 12", "", 201, "12", ""},
      {"POST", "application/x-yaml", "Title: a", "", 201, "", ""},
      {"POST", "application/toml", "", "", 201, "", ""},
      // The same two-element array fills Body first on create, Title first on update.
      {"POST", "application/msgpack", "\x92\xa1x\xa1y", "", 201, "y", "x"},
      {"PUT", "application/msgpack", "\x92\xa1x\xa1y", "", 200, "x", "y"},
      {"POST", "application/x-protobuf", "\x0a\x01t", "", 400, "", ""},
      {"POST", "", "", "Title=x", 201, "x", ""},
      {"POST", "application/x-www-form-urlencoded", "Title=a", "Title=b", 201, "a", ""},
      {"POST", "Application/JSON", R"({"Title":"a"})", "", 201, "", ""},
      {"PUT", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=Body\r\n\r\nc\r\n--b--\r\n", "", 200, "", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.content_type);
    seen_.reset();
    RecordingWriter w = Serve(c.method, c.method == "PUT" ? "/api/v1/posts/7" : "/api/v1/posts/",
                              c.content_type, c.body, c.query);
    ASSERT_TRUE(seen_);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(seen_->title, c.title);
    EXPECT_EQ(seen_->body, c.body_field);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BindThroughRouter, ::testing::Values(Mode::kRelease, Mode::kDebug),
                         [](const auto& info) {
                           return info.param == Mode::kDebug ? "Debug" : "Release";
                         });

}  // namespace
}  // namespace controllers
