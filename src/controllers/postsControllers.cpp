#include "controllers/postsControllers.h"

#include <vector>

#include "initializers/database.h"
#include "models/post.h"
#include "orm/posts/post_store.h"
#include "web/binding/bind_post_input.h"
#include "web/render.h"

namespace controllers {
namespace {

// A request whose body could not be bound changes nothing: the 400 committed by the binding stays
// and the body is the usual error shape, without the binding error's text.
void RenderBindFailure(web::RequestContext& c) {
  web::RenderJson(c, 400, "error", base::Error("request body could not be bound"));
}

}  // namespace

void CreatePost(web::RequestContext& c) {
  web::CreatePostInput input;
  if (!web::BindPostInput(c, input)) return RenderBindFailure(c);
  models::Post post;
  post.Title = std::move(input.Title);
  post.Body = std::move(input.Body);
  if (auto stored = orm::InsertPost(*initializers::DB, post); !stored) {
    return web::RenderJson(c, 500, "error", stored.error());
  }
  web::RenderJson(c, 201, "post", post);
}

void GetPosts(web::RequestContext& c) {
  std::vector<models::Post> posts;
  if (auto listed = orm::ListPosts(*initializers::DB, posts); !listed) {
    return web::RenderJson(c, 500, "error", listed.error());
  }
  web::RenderJson(c, 200, "posts", posts);
}

void GetSinglePost(web::RequestContext& c) {
  models::Post post;
  if (auto found = orm::FindPostByID(*initializers::DB, c.Param("id"), post); !found) {
    return web::RenderJson(c, 500, "error", found.error());
  }
  web::RenderJson(c, 200, "post", post);
}

void UpdatePost(web::RequestContext& c) {
  web::UpdatePostInput input;
  if (!web::BindPostInput(c, input)) return RenderBindFailure(c);
  // A lookup that finds nothing leaves the target without an ID, which the update refuses.
  models::Post target;
  (void)orm::FindPostByID(*initializers::DB, c.Param("id"), target);
  if (auto updated = orm::UpdatePostFields(*initializers::DB, target, input.Title, input.Body);
      !updated) {
    return web::RenderJson(c, 500, "error", updated.error());
  }
  web::RenderJson(c, 200, "post", target);
}

void DeletePost(web::RequestContext& c) {
  if (auto deleted = orm::SoftDeletePost(*initializers::DB, c.Param("id")); !deleted) {
    return web::RenderJson(c, 500, "error", deleted.error());
  }
  web::RenderJson(c, 200, "message", "Post deleted successfully");
}

}  // namespace controllers
