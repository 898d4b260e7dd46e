// What the migration learns about one existing column of the posts table, built from the rows of
// its inspection queries, and the decisions it takes from those facts. Pure code: no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orm {

struct ColumnFacts {
  std::string name;
  // The type's internal name (timestamptz, text, varchar, int8, ...); for an array type the full
  // type text.
  std::string type_name;
  std::string full_type;  // with modifiers, e.g. "character varying(255)"
  bool nullable = false;
  std::optional<std::int64_t> length;
  std::optional<std::int64_t> decimal_size;
  std::optional<std::int64_t> scale;
  std::optional<std::string> default_value;  // trailing cast removed; absent when auto-increment
  bool auto_increment = false;
  std::optional<std::string> comment;
  bool primary_key = false;
  bool unique = false;
};

// One row of the column query, as the server sent it (NULL as absent).
struct ColumnRow {
  std::string name;
  bool nullable = false;
  std::string udt_name;
  std::optional<std::int64_t> character_maximum_length;
  std::optional<std::int64_t> numeric_precision;
  std::optional<std::int64_t> numeric_precision_radix;  // read, not used
  std::optional<std::int64_t> numeric_scale;
  std::optional<std::int64_t> datetime_precision;
  std::optional<std::int64_t> type_length_bits;  // 8 * pg_type.typlen
  std::optional<std::string> column_default;
  std::optional<std::string> description;
  std::optional<std::string> identity_increment;
};

ColumnFacts FactsFromRow(const ColumnRow& row);

// `text` with a trailing type cast removed: the text matched by the pattern
//   '?(.*)\b'?:+[\w\s]+$
// (leftmost match, RE2 semantics) replaced by its first group. "'abc'::text" gives "abc",
// "'2020-01-01 00:00:00'::timestamp without time zone" gives "2020-01-01 00:00:00", "0" stays.
std::string StripTrailingCast(std::string_view text);

// True for a default drawn from a sequence: nextval('...seq'::regclass).
bool IsSequenceDefault(std::string_view column_default);

// The sequence named in a default nextval('NAME'::regclass): NAME, when it is one plain or
// double-quoted identifier, optionally schema-qualified, so that it can stand in SQL text as it
// is. nullopt for anything else.
std::optional<std::string> SequenceNameFromDefault(std::string_view column_default);

// Columns of the table's UNIQUE constraints, counted per constraint name.
struct ConstraintRow {
  std::string column_name;
  std::string constraint_name;
  std::string constraint_type;  // "PRIMARY KEY" or "UNIQUE"
};
// Marks primary-key columns, and unique columns where the UNIQUE constraint has exactly one
// column (`unique_constraint_names`: one entry per column of each UNIQUE constraint).
void MarkConstraints(std::vector<ColumnFacts>& columns,
                     const std::vector<std::string>& unique_constraint_names,
                     const std::vector<ConstraintRow>& rows);

// Sets the full type text of the named column; for array types (type name beginning with an
// underscore) it becomes the type name too. Unknown names are ignored.
void ApplyFullType(std::vector<ColumnFacts>& columns, std::string_view column_name,
                   std::string_view data_type);

ColumnFacts* FindColumn(std::vector<ColumnFacts>& columns, std::string_view name);

// True when the column of type name `actual` stores the `expected` type as far as the migration
// cares: `expected` begins with `actual` or with one of its aliases (int2/smallint, int4/integer,
// int8/bigint, decimal/numeric), compared case-insensitively.
bool TypePrefixMatches(std::string_view expected, std::string_view actual);

// Whether a present column (other than the key) must be altered for the field of type `expected`:
// its type differs, or it is unique, has a default or a non-empty comment. Nullability alone
// never counts.
bool ColumnDiffers(const ColumnFacts& facts, std::string_view expected);

// Whether altering the column changes its type: the type names differ (case-insensitively) and no
// alias of the column's type is a prefix of `expected`.
bool NeedsTypeChange(const ColumnFacts& facts, std::string_view expected);

}  // namespace orm
