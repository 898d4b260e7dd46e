#include "routes/index.h"

#include "routes/postsRouters.h"

namespace routes {

base::Status AddRoutes(const web::RouteGroup& api, orm::DB& db) { return postsRoutes(api, db); }

}  // namespace routes
