// The versioned API's routes.
#pragma once

#include "base/error.h"
#include "web/router.h"

namespace routes {

// Registers every route of the versioned group (`/api/v1`); today the post routes.
base::Status AddRoutes(const web::RouteGroup& api);

}  // namespace routes
