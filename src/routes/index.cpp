#include "routes/index.h"

#include "routes/postsRouters.h"

namespace routes {

base::Status AddRoutes(const web::RouteGroup& api) { return postsRoutes(api); }

}  // namespace routes
