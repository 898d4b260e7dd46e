#include "orm/posts/migrator.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orm/db.h"
#include "orm/posts/column_facts.h"
#include "pg/client_error.h"
#include "pg/rows.h"

namespace orm {
namespace {

constexpr std::string_view kTable = "posts";

struct FieldColumn {
  std::string_view name;
  std::string_view type;
};

// The fields of a post in table order, with their column types.
constexpr std::array<FieldColumn, 6> kColumns = {{
    {"id", "bigserial"},
    {"created_at", "timestamptz"},
    {"updated_at", "timestamptz"},
    {"deleted_at", "timestamptz"},
    {"title", "text"},
    {"body", "text"},
}};

constexpr std::string_view kTableExists =
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() AND "
    "table_name = $1 AND table_type = $2";
constexpr std::string_view kCreateTable =
    "CREATE TABLE \"posts\" (\"id\" bigserial,\"created_at\" timestamptz,\"updated_at\" "
    "timestamptz,\"deleted_at\" timestamptz,\"title\" text,\"body\" text,PRIMARY KEY (\"id\"))";
constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS \"idx_posts_deleted_at\" ON \"posts\" (\"deleted_at\")";
constexpr std::string_view kCurrentDatabase = "SELECT CURRENT_DATABASE()";
constexpr std::string_view kColumnQuery =
    "SELECT c.column_name, c.is_nullable = 'YES', c.udt_name, c.character_maximum_length, "
    "c.numeric_precision, c.numeric_precision_radix, c.numeric_scale, c.datetime_precision, 8 * "
    "typlen, c.column_default, pd.description, c.identity_increment FROM "
    "information_schema.columns "
    "AS c JOIN pg_type AS pgt ON c.udt_name = pgt.typname LEFT JOIN pg_catalog.pg_description as "
    "pd ON pd.objsubid = c.ordinal_position AND pd.objoid = (SELECT oid FROM pg_catalog.pg_class "
    "WHERE relname = c.table_name AND relnamespace = (SELECT oid FROM pg_catalog.pg_namespace "
    "WHERE "
    "nspname = c.table_schema)) where table_catalog = $1 AND table_schema = CURRENT_SCHEMA() AND "
    "table_name = $2";
constexpr std::string_view kColumnSample = "SELECT * FROM \"posts\" LIMIT 1";
constexpr std::string_view kUniqueConstraints =
    "SELECT constraint_name FROM information_schema.table_constraints tc JOIN "
    "information_schema.constraint_column_usage AS ccu USING (constraint_schema, constraint_name) "
    "JOIN information_schema.columns AS c ON c.table_schema = tc.constraint_schema AND "
    "tc.table_name = c.table_name AND ccu.column_name = c.column_name WHERE constraint_type IN "
    "('PRIMARY KEY', 'UNIQUE') AND c.table_catalog = $1 AND c.table_schema = CURRENT_SCHEMA() AND "
    "c.table_name = $2 AND constraint_type = $3";
constexpr std::string_view kConstraintColumns =
    "SELECT c.column_name, constraint_name, constraint_type FROM "
    "information_schema.table_constraints "
    "tc JOIN information_schema.constraint_column_usage AS ccu USING (constraint_schema, "
    "constraint_name) JOIN information_schema.columns AS c ON c.table_schema = "
    "tc.constraint_schema "
    "AND tc.table_name = c.table_name AND ccu.column_name = c.column_name WHERE constraint_type IN "
    "('PRIMARY KEY', 'UNIQUE') AND c.table_catalog = $1 AND c.table_schema = CURRENT_SCHEMA() AND "
    "c.table_name = $2";
constexpr std::string_view kFullTypes =
    "SELECT a.attname as column_name, format_type(a.atttypid, a.atttypmod) AS data_type\n\t\t"
    "FROM pg_attribute a JOIN pg_class b ON a.attrelid = b.oid AND relnamespace = (SELECT oid FROM "
    "pg_catalog.pg_namespace WHERE nspname = CURRENT_SCHEMA())\n\t\t"
    "WHERE a.attnum > 0 -- hide internal columns\n\t\t"
    "AND NOT a.attisdropped -- hide deleted columns\n\t\t"
    "AND b.relname = $1";
constexpr std::string_view kColumnComment =
    "SELECT description FROM pg_catalog.pg_description WHERE objsubid = (SELECT ordinal_position "
    "FROM information_schema.columns WHERE table_schema = CURRENT_SCHEMA() AND table_name = $1 AND "
    "column_name = $2) AND objoid = (SELECT oid FROM pg_catalog.pg_class WHERE relname = $3 AND "
    "relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = CURRENT_SCHEMA()))";
constexpr std::string_view kColumnDefault =
    "SELECT column_default FROM information_schema.columns WHERE table_name = $1 AND column_name = "
    "$2";
constexpr std::string_view kIndexExists =
    "SELECT count(*) FROM pg_indexes WHERE tablename = $1 AND indexname = $2 AND schemaname = "
    "CURRENT_SCHEMA()";

// One row per column of the table; every fact the migration decides on, and the index. It reads
// as few catalogs as it can (type OIDs instead of names, the default's flag instead of its text,
// the indexes for keys and uniqueness, names resolved in the current schema by to_regclass rather
// than by joining the namespaces): on a new connection each catalog first read costs the server
// time.
constexpr std::string_view kQuickCheck =
    "SELECT a.attname, a.atttypid, a.attnotnull, a.atthasdef, "
    "coalesce(ds.description, '') <> '', a.attidentity <> '' OR a.attgenerated <> '', "
    "EXISTS (SELECT 1 FROM pg_catalog.pg_index x WHERE x.indrelid = c.oid AND x.indisprimary AND "
    "a.attnum = ANY (x.indkey)), "
    "EXISTS (SELECT 1 FROM pg_catalog.pg_index x WHERE x.indrelid = c.oid AND x.indisunique AND "
    "NOT x.indisprimary AND x.indnkeyatts = 1 AND x.indkey[0] = a.attnum), "
    "pg_catalog.pg_has_role(c.relowner, 'USAGE') OR pg_catalog.has_column_privilege(c.oid, "
    "a.attnum, 'SELECT, INSERT, UPDATE, REFERENCES'), "
    "EXISTS (SELECT 1 FROM pg_catalog.pg_index x WHERE x.indrelid = c.oid AND x.indexrelid = "
    "pg_catalog.to_regclass(pg_catalog.quote_ident(CURRENT_SCHEMA()) || '.idx_posts_deleted_at')) "
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid "
    "LEFT JOIN pg_catalog.pg_description ds ON ds.objoid = c.oid AND ds.classoid = "
    "'pg_catalog.pg_class'::pg_catalog.regclass AND ds.objsubid = a.attnum "
    "WHERE c.oid = pg_catalog.to_regclass(pg_catalog.quote_ident(CURRENT_SCHEMA()) || '.posts') "
    "AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped";

// The OIDs of the column types, fixed for the built-in types (bigserial is an int8 with a
// sequence default).
constexpr std::array<std::int64_t, 6> kCatalogTypes = {pg::oid::kInt8,        pg::oid::kTimestamptz,
                                                       pg::oid::kTimestamptz, pg::oid::kTimestamptz,
                                                       pg::oid::kText,        pg::oid::kText};

pg::Value Text(std::string_view s) { return pg::Value(std::string(s)); }

// NULL as absent; any other value must decode.
base::Result<std::optional<std::int64_t>> OptionalInt(const pg::Cell& cell) {
  if (cell.is_null()) return std::nullopt;
  POSTS_TRY_ASSIGN(std::int64_t value, cell.Int64());
  return value;
}
base::Result<std::optional<std::string>> OptionalText(const pg::Cell& cell) {
  if (cell.is_null()) return std::nullopt;
  POSTS_TRY_ASSIGN(std::string value, cell.Text());
  return value;
}

base::Result<ColumnRow> ReadColumnRow(const pg::Rows& rows, size_t i) {
  if (rows.columns().size() != 12) {
    return std::unexpected(pg::ClientError(
        fmt::format("column query returned {} columns, expected 12", rows.columns().size())));
  }
  ColumnRow row;
  POSTS_TRY_ASSIGN(row.name, rows.At(i, 0).Text());
  POSTS_TRY_ASSIGN(row.nullable, rows.At(i, 1).Bool());
  POSTS_TRY_ASSIGN(row.udt_name, rows.At(i, 2).Text());
  POSTS_TRY_ASSIGN(row.character_maximum_length, OptionalInt(rows.At(i, 3)));
  POSTS_TRY_ASSIGN(row.numeric_precision, OptionalInt(rows.At(i, 4)));
  POSTS_TRY_ASSIGN(row.numeric_precision_radix, OptionalInt(rows.At(i, 5)));
  POSTS_TRY_ASSIGN(row.numeric_scale, OptionalInt(rows.At(i, 6)));
  POSTS_TRY_ASSIGN(row.datetime_precision, OptionalInt(rows.At(i, 7)));
  POSTS_TRY_ASSIGN(row.type_length_bits, OptionalInt(rows.At(i, 8)));
  POSTS_TRY_ASSIGN(row.column_default, OptionalText(rows.At(i, 9)));
  POSTS_TRY_ASSIGN(row.description, OptionalText(rows.At(i, 10)));
  POSTS_TRY_ASSIGN(row.identity_increment, OptionalText(rows.At(i, 11)));
  return row;
}

// Texts of the first `n` columns of row `i`; nullopt when one cannot be read (NULL included).
std::optional<std::vector<std::string>> ReadTexts(const pg::Rows& rows, size_t i, size_t n) {
  if (rows.columns().size() < n) return std::nullopt;
  std::vector<std::string> out;
  for (size_t c = 0; c < n; ++c) {
    pg::Cell cell = rows.At(i, c);
    if (cell.is_null()) return std::nullopt;
    auto text = cell.Text();
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

// One run: the handle and the location every statement is traced at. Each statement is an
// operation of its own, outside any transaction.
class Migration {
 public:
  Migration(DB& db, std::source_location caller) : db_(db), caller_(caller) {}

  base::Status Run();

 private:
  // What one inspection (the six statements) learnt, as far as it got.
  struct Inspection {
    std::vector<ColumnFacts> columns;
    std::optional<base::Error> error;  // the failure that ended it early
  };

  // The count a SELECT count(*) returned; 0 when it failed.
  std::int64_t Count(std::string_view sql, Args args);
  Inspection Inspect();
  base::Status AlterColumn(const FieldColumn& field);
  base::Status Exec(std::string sql) {
    POSTS_TRY(db_.Exec(std::move(sql), {}, caller_));
    return {};
  }

  DB& db_;
  const std::source_location caller_;
};

std::int64_t Migration::Count(std::string_view sql, Args args) {
  auto rows = db_.Query(std::string(sql), std::move(args), caller_);
  if (!rows || rows->empty() || rows->columns().empty()) return 0;
  return rows->At(0, 0).Int64().value_or(0);
}

Migration::Inspection Migration::Inspect() {
  Inspection out;
  std::string database;
  if (auto rows = db_.Query(std::string(kCurrentDatabase), {}, caller_); rows && !rows->empty()) {
    if (auto texts = ReadTexts(*rows, 0, 1)) database = std::move((*texts)[0]);
  }

  auto columns = db_.Query(std::string(kColumnQuery), {Text(database), Text(kTable)}, caller_);
  if (!columns) {
    out.error = std::move(columns).error();
    return out;
  }
  for (size_t i = 0; i < columns->size(); ++i) {
    auto row = ReadColumnRow(*columns, i);
    if (!row) {
      out.error = std::move(row).error();
      return out;
    }
    out.columns.push_back(FactsFromRow(*row));
  }

  // Only the description of the sample's columns is used; its rows are not.
  auto sample = db_.SimpleQuery(std::string(kColumnSample), caller_);
  if (!sample) {
    out.error = std::move(sample).error();
    return out;
  }
  for (const pg::Column& column : sample->columns()) {
    ColumnFacts* facts = FindColumn(out.columns, column.name);
    if (facts == nullptr) continue;
    if (!facts->length) facts->length = column.Length();
    if (auto precision_scale = column.PrecisionScale()) {
      if (!facts->decimal_size) facts->decimal_size = precision_scale->first;
      if (!facts->scale) facts->scale = precision_scale->second;
    }
  }

  auto unique = db_.Query(std::string(kUniqueConstraints),
                          {Text(database), Text(kTable), Text("UNIQUE")}, caller_);
  if (!unique) {
    out.error = std::move(unique).error();
    return out;
  }
  std::vector<std::string> unique_names;
  for (size_t i = 0; i < unique->size(); ++i) {
    if (auto texts = ReadTexts(*unique, i, 1)) unique_names.push_back(std::move((*texts)[0]));
  }

  auto constraints =
      db_.Query(std::string(kConstraintColumns), {Text(database), Text(kTable)}, caller_);
  if (!constraints) {
    out.error = std::move(constraints).error();
    return out;
  }
  std::vector<ConstraintRow> constraint_rows;
  for (size_t i = 0; i < constraints->size(); ++i) {
    if (auto texts = ReadTexts(*constraints, i, 3)) {
      auto& t = *texts;
      constraint_rows.push_back({std::move(t[0]), std::move(t[1]), std::move(t[2])});
    }
  }
  MarkConstraints(out.columns, unique_names, constraint_rows);

  auto types = db_.Query(std::string(kFullTypes), {Text(kTable)}, caller_);
  if (!types) {
    out.error = std::move(types).error();
    return out;
  }
  for (size_t i = 0; i < types->size(); ++i) {
    if (auto texts = ReadTexts(*types, i, 2)) ApplyFullType(out.columns, (*texts)[0], (*texts)[1]);
  }
  return out;
}

base::Status Migration::AlterColumn(const FieldColumn& field) {
  // Decide on fresh facts; a failed second inspection is not reported, and a column it does not
  // list is left as it is.
  Inspection again = Inspect();
  ColumnFacts* facts = FindColumn(again.columns, field.name);
  if (facts == nullptr) return {};

  if (NeedsTypeChange(*facts, field.type)) {
    if (!facts->auto_increment) {
      POSTS_TRY(
          Exec(fmt::format("ALTER TABLE \"posts\" ALTER COLUMN \"{}\" TYPE {} USING \"{}\"::{}",
                           field.name, field.type, field.name, field.type)));
    } else {
      // Reading the default is one operation with its checks, so that a failure is logged. An
      // identity column has no default here: NULL cannot be read as text and ends the run.
      std::string sequence;
      POSTS_TRY(db_.Run(
          [&](Operation& op) -> base::Status {
            POSTS_TRY_ASSIGN(pg::Rows rows, op.Query(std::string(kColumnDefault),
                                                     {Text(kTable), Text(field.name)}));
            if (rows.empty() || rows.columns().empty()) {
              return std::unexpected(
                  pg::ClientError(fmt::format("no default found for column \"{}\"", field.name)));
            }
            POSTS_TRY_ASSIGN(std::string column_default, rows.At(0, 0).Text());
            // The name is written into the statement as it stands: only a plain or quoted
            // identifier may go there.
            std::optional<std::string> name = SequenceNameFromDefault(column_default);
            if (!name) {
              return std::unexpected(pg::ClientError(
                  fmt::format("column \"{}\" takes its default from an unrecognised sequence: {}",
                              field.name, column_default)));
            }
            sequence = std::move(*name);
            return {};
          },
          caller_));
      POSTS_TRY(Exec(fmt::format("ALTER TABLE \"posts\" ALTER COLUMN \"{}\" TYPE {}", field.name,
                                 field.type)));
      POSTS_TRY(
          Exec(fmt::format("ALTER TABLE \"posts\" ALTER COLUMN {} DROP DEFAULT", field.name)));
      POSTS_TRY(Exec(fmt::format("DROP SEQUENCE IF EXISTS {}", sequence)));
    }
  }
  if (!facts->nullable) {
    POSTS_TRY(
        Exec(fmt::format("ALTER TABLE \"posts\" ALTER COLUMN \"{}\" DROP NOT NULL", field.name)));
  }
  return {};
}

base::Status Migration::Run() {
  // A failed existence query counts as an absent table.
  if (Count(kTableExists, {Text(kTable), Text("BASE TABLE")}) <= 0) {
    POSTS_TRY(Exec(std::string(kCreateTable)));
    return Exec(std::string(kCreateIndex));
  }

  Inspection inspection = Inspect();
  if (inspection.error) return std::unexpected(std::move(*inspection.error));

  for (const FieldColumn& field : kColumns) {
    const ColumnFacts* facts = FindColumn(inspection.columns, field.name);
    if (facts == nullptr) {
      POSTS_TRY(Exec(fmt::format("ALTER TABLE \"posts\" ADD \"{}\" {}", field.name, field.type)));
      continue;
    }
    if (field.name != "id" && ColumnDiffers(*facts, field.type)) {
      POSTS_TRY(AlterColumn(field));
    }
    // No field declares a comment, so the answer never calls for a change; a failure is ignored.
    (void)db_.Query(std::string(kColumnComment), {Text(kTable), Text(field.name), Text(kTable)},
                    caller_);
  }

  std::int64_t indexed = Count(kIndexExists, {Text(kTable), Text("idx_posts_deleted_at")});
  if (indexed == 0) return Exec(std::string(kCreateIndex));
  return {};
}

}  // namespace

base::Result<MigrateMode> ParseMigrateMode(const char* value) {
  std::string_view text = value == nullptr ? std::string_view() : std::string_view(value);
  if (text.empty() || text == "full") return MigrateMode::kFull;
  if (text == "quick") return MigrateMode::kQuick;
  if (text == "off") return MigrateMode::kOff;
  // The value is shown cut short: it is the operator's, but need not be small.
  constexpr size_t kShown = 64;
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  return std::unexpected(base::Error(fmt::format(
      "{} must be full, quick or off (unset means full), got \"{}\"", kMigrateVariable, shown)));
}

base::Status MigratePostTable(DB& db, std::source_location caller) {
  return Migration(db, caller).Run();
}

base::Result<bool> PostTableUpToDate(DB& db, std::source_location caller) {
  // A simple query: one round trip, where a prepared statement would take two.
  POSTS_TRY_ASSIGN(pg::Rows rows, db.SimpleQuery(std::string(kQuickCheck), caller));
  if (rows.columns().size() != 10) return false;
  std::array<bool, kColumns.size()> seen{};
  bool indexed = false;
  for (size_t r = 0; r < rows.size(); ++r) {
    std::array<bool, 8> flags{};
    auto name = rows.At(r, 0).Text();
    auto type = rows.At(r, 1).Int64();
    if (!name || !type) return false;
    for (size_t f = 0; f < flags.size(); ++f) {
      auto flag = rows.At(r, f + 2).Bool();
      if (!flag) return false;
      flags[f] = *flag;
    }
    const auto [not_null, has_default, commented, generated, primary_key, unique, visible, index] =
        flags;
    indexed = index;
    for (size_t i = 0; i < kColumns.size(); ++i) {
      if (kColumns[i].name != *name) continue;
      if (!visible || *type != kCatalogTypes[i]) return false;
      if (i == 0) {
        if (!primary_key) return false;
      } else if (not_null || has_default || commented || generated || unique) {
        return false;
      }
      seen[i] = true;
    }
  }
  return indexed && std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
}

base::Status MigratePostTable(DB& db, MigrateMode mode, std::source_location caller) {
  switch (mode) {
    case MigrateMode::kOff:
      return {};
    case MigrateMode::kQuick:
      // A failed check is in the statement log already; the full run then decides.
      if (auto up_to_date = PostTableUpToDate(db, caller); up_to_date && *up_to_date) return {};
      break;
    case MigrateMode::kFull:
      break;
  }
  return Migration(db, caller).Run();
}

}  // namespace orm
