// The post handlers: bind the request body where there is one, call the store on the process-wide
// DB, and answer with one JSON member.
#pragma once

#include "web/request_context.h"

namespace controllers {

// POST /api/v1/posts/: 201 {"post": ...}.
void CreatePost(web::RequestContext& c);
// GET /api/v1/posts/: 200 {"posts": [...]}.
void GetPosts(web::RequestContext& c);
// GET /api/v1/posts/:id: 200 {"post": ...}.
void GetSinglePost(web::RequestContext& c);
// PUT /api/v1/posts/:id: 200 {"post": ...} with the stored post updated.
void UpdatePost(web::RequestContext& c);
// DELETE /api/v1/posts/:id: 200 {"message":"Post deleted successfully"}.
void DeletePost(web::RequestContext& c);

// Store errors answer 500 {"error": ...}; a body that cannot be bound answers 400 {"error":{}} and
// reaches no store operation.

}  // namespace controllers
