#include "routes/postsRouters.h"

#include "controllers/postsControllers.h"

namespace routes {

base::Status postsRoutes(const web::RouteGroup& group) {
  web::RouteGroup posts = group.Group("/posts");
  POSTS_TRY(posts.POST("/", "CreatePost", controllers::CreatePost));
  POSTS_TRY(posts.GET("/", "GetPosts", controllers::GetPosts));
  POSTS_TRY(posts.GET("/:id", "GetSinglePost", controllers::GetSinglePost));
  POSTS_TRY(posts.PUT("/:id", "UpdatePost", controllers::UpdatePost));
  POSTS_TRY(posts.DELETE("/:id", "DeletePost", controllers::DeletePost));
  return {};
}

}  // namespace routes
