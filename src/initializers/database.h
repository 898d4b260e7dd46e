// The database initializer: LoadDatabase opens the process-wide DB from DB_URL at cold start.
#pragma once

#include "orm/db.h"

namespace initializers {

// The process-wide database handle: null before LoadDatabase, then set for the process's life.
extern orm::DB* DB;

// Opens DB from the environment variable DB_URL (empty when unset) and pings the server. On
// failure the statement log has the reason; then the fatal line "Failed to connect database" and
// exit status 1.
void LoadDatabase();

}  // namespace initializers
