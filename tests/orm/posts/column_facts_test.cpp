/*
 * Table tests for the column-fact helpers, each run on values written inline with no server. They
 * pin how a trailing cast is cut off a column default and how a catalog row becomes ColumnFacts.
 * They also pin how constraint rows mark primary and unique columns, which type, default and
 * comment differences count as a column change, and which sequence names a nextval default may
 * yield.
 */
#include "orm/posts/column_facts.h"

#include <gtest/gtest.h>

// Designated initializers below leave the other members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orm {
namespace {

// Each case gives an input and the exact output, including those where the pattern leaves the
// input untouched.
TEST(StripTrailingCastTest, Table) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"'hello'::text", "hello"},
      {"'2020-01-01 00:00:00'::timestamp without time zone", "2020-01-01 00:00:00"},
      {"'12.5'::numeric", "12.5"},
      {"42::bigint", "42"},
      {"'a''b'::character varying", "a''b"},
      {"0", "0"},
      {"now()", "now()"},
      {"CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP"},
      {"nextval('posts_id_seq'::regclass)", "nextval('posts_id_seq'::regclass)"},
      {"'{}'::text[]", "'{}'::text[]"},
      // No word boundary before the closing quote: the pattern does not match at all.
      {"''::text", "''::text"},
      {"'hello '::text", "'hello '::text"},
      // A line feed ends the group's reach: the match starts after it and the head stays.
      {"'a\nb'::text", "'a\nb"},
      {"x\n'y'::text", "x\ny"},
      // Greedy group: only the last cast goes.
      {"'a'::text::varchar", "a'::text"},
      {"('x'::text || 'y'::text)", "('x'::text || 'y'::text)"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripTrailingCast(c.in), c.out) << c.in;
}

TEST(ColumnFactsTest, FromRow) {
  ColumnRow created{.name = "created_at",
                    .nullable = true,
                    .udt_name = "timestamptz",
                    .datetime_precision = 6,
                    .type_length_bits = 64};
  ColumnFacts f = FactsFromRow(created);
  EXPECT_EQ(f.name, "created_at");
  EXPECT_TRUE(f.nullable);
  EXPECT_EQ(f.type_name, "timestamptz");
  // No character_maximum_length, so the length comes from type_length_bits (64).
  EXPECT_EQ(f.length, 64);
  // For a timestamp the decimal size is the datetime precision, 6.
  EXPECT_EQ(f.decimal_size, 6);
  EXPECT_FALSE(f.scale.has_value());
  EXPECT_FALSE(f.default_value.has_value());
  EXPECT_FALSE(f.auto_increment);

  ColumnRow title{.name = "title",
                  .udt_name = "varchar",
                  .character_maximum_length = 255,
                  .type_length_bits = -8,
                  .column_default = "'untitled'::character varying",
                  .description = "headline"};
  f = FactsFromRow(title);
  EXPECT_FALSE(f.nullable);
  // character_maximum_length 255 takes precedence over the negative type_length_bits of -8.
  EXPECT_EQ(f.length, 255);
  // The default loses its quotes and its ::character varying cast.
  EXPECT_EQ(f.default_value, "untitled");
  EXPECT_EQ(f.comment, "headline");

  ColumnRow id{.name = "id",
               .udt_name = "int8",
               .numeric_precision = 64,
               .numeric_precision_radix = 2,
               .numeric_scale = 0,
               .type_length_bits = 64,
               .column_default = "nextval('posts_id_seq'::regclass)"};
  f = FactsFromRow(id);
  EXPECT_TRUE(f.auto_increment);
  // A nextval default on a *seq sequence becomes auto_increment and is no longer reported as a
  // default; numeric_precision 64 fills decimal_size.
  EXPECT_FALSE(f.default_value.has_value());
  EXPECT_EQ(f.decimal_size, 64);
  EXPECT_EQ(f.scale, 0);

  // An identity increment alone is enough for auto_increment.
  ColumnRow identity{.name = "id", .udt_name = "int4", .identity_increment = "1"};
  f = FactsFromRow(identity);
  EXPECT_TRUE(f.auto_increment);

  // A sequence default whose sequence is not named *seq is an ordinary default.
  ColumnRow counter{
      .name = "n", .udt_name = "int8", .column_default = "nextval('counter'::regclass)"};
  f = FactsFromRow(counter);
  EXPECT_FALSE(f.auto_increment);
  EXPECT_EQ(f.default_value, "nextval('counter'::regclass)");
}

// The first list holds one name per column a constraint covers. posts_title_key appears once, so
// title is unique; pair_key appears twice, so body is not. A row for views, which is not among the
// columns, changes nothing.
TEST(ColumnFactsTest, ConstraintsAndFullTypes) {
  std::vector<ColumnFacts> columns = {{.name = "id"},
                                      {.name = "title", .type_name = "varchar"},
                                      {.name = "body"},
                                      {.name = "tags", .type_name = "_text"}};
  // posts_title_key covers title alone; pair_key covers body and another column.
  MarkConstraints(columns, {"posts_title_key", "pair_key", "pair_key"},
                  {{"id", "posts_pkey", "PRIMARY KEY"},
                   {"title", "posts_title_key", "UNIQUE"},
                   {"body", "pair_key", "UNIQUE"},
                   {"views", "views_key", "UNIQUE"}});
  EXPECT_TRUE(columns[0].primary_key);
  EXPECT_FALSE(columns[0].unique);
  EXPECT_TRUE(columns[1].unique);
  EXPECT_FALSE(columns[1].primary_key);
  EXPECT_FALSE(columns[2].unique);

  // A full type given for an absent column is ignored. tags' internal name _text is replaced by
  // text[], while varchar stays as it is.
  ApplyFullType(columns, "title", "character varying(255)");
  ApplyFullType(columns, "tags", "text[]");
  ApplyFullType(columns, "views", "integer");
  EXPECT_EQ(columns[1].full_type, "character varying(255)");
  EXPECT_EQ(columns[1].type_name, "varchar");
  EXPECT_EQ(columns[3].type_name, "text[]");
  EXPECT_EQ(FindColumn(columns, "views"), nullptr);
}

// differs is ColumnDiffers and changes_type is NeedsTypeChange: timestamptz against timestamp or
// time needs a type change yet does not count as differing. Names compare without regard to case.
TEST(AlterDecisionTest, TypeNamesAndAliases) {
  struct Case {
    std::string_view expected, actual;
    bool differs, changes_type;
  };
  const Case cases[] = {
      {"text", "text", false, false},
      {"TEXT", "text", false, false},
      {"timestamptz", "timestamptz", false, false},
      {"timestamptz", "timestamp", false, true},
      {"timestamptz", "time", false, true},
      {"text", "varchar", true, true},
      {"text", "bpchar", true, true},
      {"text", "int8", true, true},
      {"timestamptz", "date", true, true},
      // Aliases count in both directions, and only as prefixes of the expected name.
      {"bigint", "int8", false, false},
      {"int8", "bigint", false, false},
      {"integer", "int4", false, false},
      {"numeric", "decimal", false, false},
      {"int4", "int8", true, true},
  };
  for (const Case& c : cases) {
    ColumnFacts facts{.name = "c", .type_name = std::string(c.actual)};
    EXPECT_EQ(ColumnDiffers(facts, c.expected), c.differs) << c.expected << " " << c.actual;
    EXPECT_EQ(NeedsTypeChange(facts, c.expected), c.changes_type) << c.expected << " " << c.actual;
  }
}

// A column differs when it is unique, has any default (even an empty one) or a non-empty comment;
// an empty comment and nullability do not count.
TEST(AlterDecisionTest, UniqueDefaultAndCommentDifferNullabilityDoesNot) {
  ColumnFacts plain{.name = "title", .type_name = "text", .nullable = false};
  EXPECT_FALSE(ColumnDiffers(plain, "text"));
  ColumnFacts unique = plain;
  unique.unique = true;
  EXPECT_TRUE(ColumnDiffers(unique, "text"));
  ColumnFacts with_default = plain;
  with_default.default_value = "";
  EXPECT_TRUE(ColumnDiffers(with_default, "text"));
  ColumnFacts commented = plain;
  commented.comment = "";
  EXPECT_FALSE(ColumnDiffers(commented, "text"));
  commented.comment = "note";
  EXPECT_TRUE(ColumnDiffers(commented, "text"));
}

// A sequence default needs ::regclass and a name ending in seq. A name comes out only when it is
// plain or double-quoted identifiers joined by dots; spaces, semicolons, single quotes inside
// quotes, an empty name and a cast other than regclass give nullopt.
TEST(SequenceNameTest, OnlyIdentifiersComeOut) {
  EXPECT_TRUE(IsSequenceDefault("nextval('posts_title_seq'::regclass)"));
  EXPECT_FALSE(IsSequenceDefault("nextval('posts_title_counter'::regclass)"));
  EXPECT_FALSE(IsSequenceDefault("nextval('posts_title_seq')"));

  EXPECT_EQ(SequenceNameFromDefault("nextval('posts_title_seq'::regclass)"), "posts_title_seq");
  EXPECT_EQ(SequenceNameFromDefault("nextval('app.posts_title_seq'::regclass)"),
            "app.posts_title_seq");
  EXPECT_EQ(SequenceNameFromDefault("nextval('\"My Seq\"'::regclass)"), "\"My Seq\"");
  EXPECT_EQ(SequenceNameFromDefault("nextval('\"a.b\"\"c\".s_seq'::regclass)"),
            "\"a.b\"\"c\".s_seq");
  // Anything that would change the statement it is written into is refused.
  EXPECT_EQ(SequenceNameFromDefault("nextval('s; DROP TABLE posts; --seq'::regclass)"),
            std::nullopt);
  EXPECT_EQ(SequenceNameFromDefault("nextval('\"x\" CASCADE'::regclass)"), std::nullopt);
  EXPECT_EQ(SequenceNameFromDefault("nextval('\"a''b\"'::regclass)"), std::nullopt);
  EXPECT_EQ(SequenceNameFromDefault("nextval(''::regclass)"), std::nullopt);
  EXPECT_EQ(SequenceNameFromDefault("nextval('x_seq'::text)"), std::nullopt);
}

}  // namespace
}  // namespace orm
