// The post handlers: bind the request body where there is one, call the store on the database
// handle they were given, and answer with one JSON member.
#pragma once

#include "web/request_context.h"

namespace orm {
class DB;
}  // namespace orm

namespace controllers {

// The five handlers over one database handle. A Posts is one pointer: copying it is free, so a
// route can hold its own copy (no allocation, no lifetime to manage beyond the handle's). The
// handlers keep nothing between requests and run concurrently as safely as `db` does.
class Posts {
 public:
  // `db` must outlive every copy.
  explicit Posts(orm::DB& db) : db_(&db) {}

  // POST /api/v1/posts/: 201 {"post": ...}.
  void CreatePost(web::RequestContext& c) const;
  // GET /api/v1/posts/: 200 {"posts": [...]}.
  void GetPosts(web::RequestContext& c) const;
  // GET /api/v1/posts/:id: 200 {"post": ...}.
  void GetSinglePost(web::RequestContext& c) const;
  // PUT /api/v1/posts/:id: 200 {"post": ...} with the stored post updated.
  void UpdatePost(web::RequestContext& c) const;
  // DELETE /api/v1/posts/:id: 200 {"message":"Post deleted successfully"}.
  void DeletePost(web::RequestContext& c) const;

  // Store errors answer 500 {"error": ...}; a body that cannot be bound answers 400 {"error":{}}
  // and reaches no store operation. The statement log locates each store operation at its line
  // in this file's handlers.

 private:
  orm::DB* db_;
};

}  // namespace controllers
