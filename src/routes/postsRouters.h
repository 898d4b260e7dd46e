// Registration of the post routes on a group.
#pragma once

#include "base/error.h"
#include "web/router.h"

namespace routes {

// Creates "/posts" under `group` and registers, in order: POST "/", GET "/", GET "/:id",
// PUT "/:id", DELETE "/:id".
base::Status postsRoutes(const web::RouteGroup& group);

}  // namespace routes
