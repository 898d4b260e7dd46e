// A JSON body rendered straight into the proxy document's escaped form must give the document
// that rendering it and then escaping it gives, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_writer.h"
#include "lambda/adapter.h"
#include "lambda/proxy.h"
#include "models/post.h"
#include "web/render.h"
#include "web/request_context.h"

namespace lambda {
namespace {

std::vector<models::Post> TrickyPosts() {
  const std::string texts[] = {"plain",
                               "q\"uo\"te",
                               "back\\slash\\",
                               "ctl\x01\x1f\x7f\n\r\t",
                               "sep\u2028\u2029",
                               "bad\xff\xe2\x82 end",
                               "héllo €𝄞",
                               "a<b&c>d",
                               "",
                               "\\\"\\u2028 literal",
                               "\xed\xa0\x80\xc0\xaf"};
  std::vector<models::Post> posts;
  std::uint64_t id = 1;
  for (const std::string& title : texts) {
    models::Post p;
    p.ID = id++;
    p.CreatedAt = base::Instant{1710054000, 123456000, -14400};
    p.UpdatedAt = base::Instant{1710054000, 0, 19800};
    if (id % 3 == 0) p.DeletedAt = base::Instant{0, 0, 0};
    p.Title = title;
    p.Body = texts[(id * 7) % std::size(texts)] + title;
    posts.push_back(std::move(p));
  }
  return posts;
}

// The document as rendering, then escaping the rendered body, makes it.
std::string TwoPassDocument(int status, const base::HeaderMap& header, const std::string& member,
                            const std::vector<models::Post>& posts, std::string_view tail = "") {
  std::string body;
  base::JsonWriter w(body, /*escape_html=*/true);
  w.BeginObject();
  w.Key(member);
  EXPECT_TRUE(WriteJson(w, posts).has_value());
  w.EndObject();
  body += tail;
  ProxyResponse response;
  response.status_code = status;
  response.multi_value_headers = header;
  response.body = body;
  std::string doc;
  EncodeProxyResponse(response, doc);
  return doc;
}

struct Served {
  std::string document;
  bool embedded = false;
  std::string body;
  base::HeaderMap header;
};

template <typename Handler>
Served Serve(Handler handler) {
  base::HttpRequest request;
  ResponseCapture capture;
  web::RequestContext c;
  c.Reset(request, capture);
  handler(c);
  Served served;
  served.body = capture.body();
  served.header = capture.Header();
  auto response = BuildProxyResponse(capture);
  EXPECT_TRUE(response.has_value());
  if (response) {
    served.embedded = response->body_embedded;
    EncodeProxyResponse(*response, served.document);
  }
  return served;
}

TEST(EmbeddedBody, ListDocumentIsTheTwoPassDocument) {
  const std::vector<models::Post> posts = TrickyPosts();
  Served served = Serve([&](web::RequestContext& c) { web::RenderJson(c, 200, "posts", posts); });
  EXPECT_TRUE(served.embedded);  // the single pass was taken
  EXPECT_EQ(served.document, TwoPassDocument(200, served.header, "posts", posts));
  EXPECT_EQ(served.body.substr(0, 17), R"({"posts":[{"ID":1)");
}

TEST(EmbeddedBody, BytesWrittenAfterwardsTurnTheBodyBackToText) {
  const std::vector<models::Post> posts = TrickyPosts();
  Served served = Serve([&](web::RequestContext& c) {
    web::RenderJson(c, 201, "posts", posts);
    c.Write("\"tail\\");
  });
  EXPECT_FALSE(served.embedded);
  EXPECT_EQ(served.document, TwoPassDocument(201, served.header, "posts", posts, "\"tail\\"));
}

TEST(EmbeddedBody, AListPastTheBudgetIsNotWritten) {
  std::vector<models::Post> posts(1);
  // Within the budget as text, past it once escaped: a quote takes four bytes embedded.
  posts[0].Title.assign(kMaxResponseDocumentBytes / 2, '"');
  std::size_t budget = 0;
  bool rendered = true;
  Served served = Serve([&](web::RequestContext& c) {
    budget = c.BodyBudget();
    rendered = web::RenderJsonWithinBudget(c, 200, "posts", posts);
    if (!rendered) web::RenderJson(c, 500, "error", std::string_view("too large"));
  });
  EXPECT_EQ(budget, kMaxResponseDocumentBytes - kResponseDocumentReserve);
  EXPECT_FALSE(rendered);
  EXPECT_EQ(served.body, R"({"error":"too large"})");

  posts[0].Title.assign(kMaxResponseDocumentBytes / 5, '"');
  served = Serve([&](web::RequestContext& c) {
    rendered = web::RenderJsonWithinBudget(c, 200, "posts", posts);
  });
  EXPECT_TRUE(rendered);
  EXPECT_LE(served.document.size(), kMaxResponseDocumentBytes);
  EXPECT_EQ(served.document, TwoPassDocument(200, served.header, "posts", posts));
}

}  // namespace
}  // namespace lambda
