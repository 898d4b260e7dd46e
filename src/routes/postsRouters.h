// Registration of the post routes on a group.
#pragma once

#include "base/error.h"
#include "web/router.h"

namespace orm {
class DB;
}  // namespace orm

namespace routes {

// Creates "/posts" under `group` and registers, in order: POST "/", GET "/", GET "/:id",
// PUT "/:id", DELETE "/:id", whose handlers work on `db` (which must outlive the router).
base::Status postsRoutes(const web::RouteGroup& group, orm::DB& db);

}  // namespace routes
