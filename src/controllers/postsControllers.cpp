#include "controllers/postsControllers.h"

#include <vector>

#include "controllers/list_query.h"
#include "controllers/post_inputs.h"
#include "models/post.h"
#include "orm/posts/post_store.h"
#include "web/render.h"

namespace controllers {
namespace {

// A request whose body could not be bound changes nothing: the 400 committed by the binding stays
// and the body is the usual error shape, without the binding error's text.
void RenderBindFailure(web::RequestContext& c) {
  web::RenderJson(c, 400, "error", base::Error("request body could not be bound"));
}

}  // namespace

void Posts::CreatePost(web::RequestContext& c) const {
  CreatePostInput input;
  if (!BindPostInput(c, input)) return RenderBindFailure(c);
  models::Post post;
  post.Title = std::move(input.Title);
  post.Body = std::move(input.Body);
  if (auto stored = orm::InsertPost(*db_, post); !stored) {
    return web::RenderJson(c, 500, "error", stored.error());
  }
  web::RenderJson(c, 201, "post", post);
}

// Without `limit` or `after` the answer is every live post, as it always was; a page is asked for
// with one more post than it holds, which tells whether another page follows. A list that the
// response cannot carry is answered 500 with a message that says how to page.
void Posts::GetPosts(web::RequestContext& c) const {
  auto query = ReadListQuery(c.request().url.raw_query);
  if (!query) return web::RenderJson(c, 400, "error", query.error().message());
  orm::ListOptions options{query->after, query->limit, c.BodyBudget()};
  if (options.limit) ++*options.limit;
  // Read in place: the answer is rendered from the rows as they arrived.
  orm::PostList list;
  std::vector<models::PostView>& posts = list.posts;
  if (auto listed = orm::ListPosts(*db_, options, list); !listed) {
    if (listed.error().kind() == orm::kListTooLargeKind) {
      return web::RenderJson(c, 500, "error", kListTooLargeMessage);
    }
    return web::RenderJson(c, 500, "error", listed.error());
  }
  if (query->limit && posts.size() > *query->limit) {
    posts.resize(*query->limit);
    base::SetHeader(c.ResponseHeader(), "Link", NextPageLink(*query->limit, posts.back().ID));
  }
  if (!web::RenderJsonWithinBudget(c, 200, "posts", posts)) {
    c.ResponseHeader().erase("Link");
    web::RenderJson(c, 500, "error", kListTooLargeMessage);
  }
}

void Posts::GetSinglePost(web::RequestContext& c) const {
  models::Post post;
  if (auto found = orm::FindPostByID(*db_, c.Param("id"), post); !found) {
    return web::RenderJson(c, 500, "error", found.error());
  }
  web::RenderJson(c, 200, "post", post);
}

void Posts::UpdatePost(web::RequestContext& c) const {
  UpdatePostInput input;
  if (!BindPostInput(c, input)) return RenderBindFailure(c);
  // A lookup that finds nothing leaves the target without an ID, which the update refuses.
  models::Post target;
  (void)orm::FindPostByID(*db_, c.Param("id"), target);
  if (auto updated = orm::UpdatePostFields(*db_, target, input.Title, input.Body); !updated) {
    return web::RenderJson(c, 500, "error", updated.error());
  }
  web::RenderJson(c, 200, "post", target);
}

void Posts::DeletePost(web::RequestContext& c) const {
  if (auto deleted = orm::SoftDeletePost(*db_, c.Param("id")); !deleted) {
    return web::RenderJson(c, 500, "error", deleted.error());
  }
  web::RenderJson(c, 200, "message", "Post deleted successfully");
}

}  // namespace controllers
