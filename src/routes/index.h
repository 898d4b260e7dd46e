// The versioned API's routes.
#pragma once

#include "base/error.h"
#include "web/router.h"

namespace orm {
class DB;
}  // namespace orm

namespace routes {

// Registers every route of the versioned group (`/api/v1`), today the post routes, with handlers
// that work on `db` (which must outlive the router).
base::Status AddRoutes(const web::RouteGroup& api, orm::DB& db);

}  // namespace routes
