#include "routes/postsRouters.h"

#include "controllers/postsControllers.h"

namespace routes {
namespace {

using PostsHandler = void (controllers::Posts::*)(web::RequestContext&) const;

// A route handler holding its own copy of the handlers (one pointer: std::function keeps it in
// place, so neither registration nor a request allocates for it).
template <PostsHandler kHandler>
web::HandlerFunc Route(controllers::Posts posts) {
  return [posts](web::RequestContext& c) { (posts.*kHandler)(c); };
}

}  // namespace

base::Status postsRoutes(const web::RouteGroup& group, orm::DB& db) {
  using controllers::Posts;
  const Posts handlers(db);
  web::RouteGroup posts = group.Group("/posts");
  POSTS_TRY(posts.POST("/", "CreatePost", Route<&Posts::CreatePost>(handlers)));
  POSTS_TRY(posts.GET("/", "GetPosts", Route<&Posts::GetPosts>(handlers)));
  POSTS_TRY(posts.GET("/:id", "GetSinglePost", Route<&Posts::GetSinglePost>(handlers)));
  POSTS_TRY(posts.PUT("/:id", "UpdatePost", Route<&Posts::UpdatePost>(handlers)));
  POSTS_TRY(posts.DELETE("/:id", "DeletePost", Route<&Posts::DeletePost>(handlers)));
  return {};
}

}  // namespace routes
