// The automatic schema migration of the posts table: creates the table and its index in an empty
// database, or inspects the existing table and adds or adjusts columns. Never drops anything.
#pragma once

#include <source_location>

#include "base/error.h"

namespace orm {

class DB;

// Brings the table "posts" and its index "idx_posts_deleted_at" up to date, sending every
// statement through `db` outside any transaction (each commits on its own), traced at `caller`.
// Returns the first error that ends the run; the changes made before it stay. On a table it
// created, a run sends 14 statements and changes nothing.
base::Status MigratePostTable(DB& db,
                              std::source_location caller = std::source_location::current());

}  // namespace orm
