// The automatic schema migration of the posts table: creates the table and its index in an empty
// database, or inspects the existing table and adds or adjusts columns. Never drops anything.
#pragma once

#include <source_location>
#include <string_view>

#include "base/error.h"

namespace orm {

class DB;

// How the cold start treats the schema, from the variable DB_MIGRATE: unset, empty or "full"
// runs the migration below; "quick" first checks the catalogs in one statement and migrates only
// when they show anything other than an up-to-date table; "off" sends nothing (the schema is
// managed elsewhere).
enum class MigrateMode { kFull, kQuick, kOff };
inline constexpr std::string_view kMigrateVariable = "DB_MIGRATE";

// The mode `value` names (null: the variable is unset). Any other text is an error that names
// the variable and the accepted values.
base::Result<MigrateMode> ParseMigrateMode(const char* value);

// Brings the table "posts" and its index "idx_posts_deleted_at" up to date, sending every
// statement through `db` outside any transaction (each commits on its own), traced at `caller`.
// Returns the first error that ends the run; the changes made before it stay. On a table it
// created, a run sends 14 statements and changes nothing.
base::Status MigratePostTable(DB& db,
                              std::source_location caller = std::source_location::current());

// By `mode`: kFull is MigratePostTable; kQuick sends the quick check (one statement on the
// system catalogs, traced at `caller` like the migration's own) and, when it fails or finds
// anything other than the table and index as the migration leaves them, runs MigratePostTable;
// kOff sends nothing and succeeds.
base::Status MigratePostTable(DB& db, MigrateMode mode,
                              std::source_location caller = std::source_location::current());

// The quick check alone: whether the catalogs show the table "posts" in the current schema with
// every column the migration declares (id int8 and in the primary key; the others of their type,
// nullable, without default, identity, comment or single-column unique index, visible to the
// current user) and the index "idx_posts_deleted_at" on it. Columns beyond those are
// ignored, as the migration ignores them. One statement; its failure is returned.
base::Result<bool> PostTableUpToDate(DB& db,
                                     std::source_location caller = std::source_location::current());

}  // namespace orm
