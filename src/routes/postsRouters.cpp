#include "routes/postsRouters.h"

#include "controllers/postsControllers.h"

namespace routes {

base::Status postsRoutes(const web::RouteGroup& group) {
  web::RouteGroup posts = group.Group("/posts");
  TRY_STATUS(posts.POST("/", "CreatePost", controllers::CreatePost));
  TRY_STATUS(posts.GET("/", "GetPosts", controllers::GetPosts));
  TRY_STATUS(posts.GET("/:id", "GetSinglePost", controllers::GetSinglePost));
  TRY_STATUS(posts.PUT("/:id", "UpdatePost", controllers::UpdatePost));
  TRY_STATUS(posts.DELETE("/:id", "DeletePost", controllers::DeletePost));
  return {};
}

}  // namespace routes
