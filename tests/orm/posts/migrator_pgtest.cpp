/*
 * Checks the migration of the posts table against a live PostgreSQL database by comparing the
 * exact statements it sends and the schema it leaves. The fixture rebuilds the expected statements
 * of a run over an existing table: the existence check, six inspection queries, then one comment
 * query per column in the migration's order, then the index check. Tests may splice extra
 * statements in for a single column. Each test drains the statement log with Sent() after its own
 * setup, runs MigratePostTable, then compares the log and a Snapshot of columns, constraints,
 * indexes and comments. The quick and off modes and the parsing of DB_MIGRATE are checked against
 * the full run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orm/pg_fixture.h"
#include "orm/posts/migrator.h"
#include "pg/wire/server_error.h"

namespace orm {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::WithParams;

// Counts only entries of type BASE TABLE in the current schema, so a view named posts reads as a
// missing table, as ViewNamedPostsCountsAsAbsentAndCreateFails relies on.
constexpr std::string_view kExists =
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() AND "
    "table_name = $1 AND table_type = $2";
// The text must match byte for byte what the migration sends on an empty database: quoted names
// and no space after the commas.
constexpr std::string_view kCreateTable =
    "CREATE TABLE \"posts\" (\"id\" bigserial,\"created_at\" timestamptz,\"updated_at\" "
    "timestamptz,\"deleted_at\" timestamptz,\"title\" text,\"body\" text,PRIMARY KEY (\"id\"))";
constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS \"idx_posts_deleted_at\" ON \"posts\" (\"deleted_at\")";
// Reads one row of metadata per column of the table; `8 * typlen` turns pg_type's length in bytes
// into bits, for example 64 for the 8-byte bigint.
constexpr std::string_view kColumns =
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
// Names of primary-key or unique constraints on the table, narrowed further by $3; the inspection
// passes 'UNIQUE' for it.
constexpr std::string_view kUnique =
    "SELECT constraint_name FROM information_schema.table_constraints tc JOIN "
    "information_schema.constraint_column_usage AS ccu USING (constraint_schema, constraint_name) "
    "JOIN information_schema.columns AS c ON c.table_schema = tc.constraint_schema AND "
    "tc.table_name = c.table_name AND ccu.column_name = c.column_name WHERE constraint_type IN "
    "('PRIMARY KEY', 'UNIQUE') AND c.table_catalog = $1 AND c.table_schema = CURRENT_SCHEMA() AND "
    "c.table_name = $2 AND constraint_type = $3";
// The same join as kUnique without the $3 filter, so each key or unique column appears with its
// constraint's name and type.
constexpr std::string_view kConstraints =
    "SELECT c.column_name, constraint_name, constraint_type FROM "
    "information_schema.table_constraints "
    "tc JOIN information_schema.constraint_column_usage AS ccu USING (constraint_schema, "
    "constraint_name) JOIN information_schema.columns AS c ON c.table_schema = "
    "tc.constraint_schema "
    "AND tc.table_name = c.table_name AND ccu.column_name = c.column_name WHERE constraint_type IN "
    "('PRIMARY KEY', 'UNIQUE') AND c.table_catalog = $1 AND c.table_schema = CURRENT_SCHEMA() AND "
    "c.table_name = $2";
// The newlines, tabs and `--` comments are part of the text the migration sends, so they have to
// be kept exactly as they are here.
constexpr std::string_view kFullTypes =
    "SELECT a.attname as column_name, format_type(a.atttypid, a.atttypmod) AS data_type\n\t\t"
    "FROM pg_attribute a JOIN pg_class b ON a.attrelid = b.oid AND relnamespace = (SELECT oid FROM "
    "pg_catalog.pg_namespace WHERE nspname = CURRENT_SCHEMA())\n\t\t"
    "WHERE a.attnum > 0 -- hide internal columns\n\t\t"
    "AND NOT a.attisdropped -- hide deleted columns\n\t\t"
    "AND b.relname = $1";
// Sent once for each column that already exists, after that column has been compared; a column
// that the run adds gets none.
constexpr std::string_view kComment =
    "SELECT description FROM pg_catalog.pg_description WHERE objsubid = (SELECT ordinal_position "
    "FROM information_schema.columns WHERE table_schema = CURRENT_SCHEMA() AND table_name = $1 AND "
    "column_name = $2) AND objoid = (SELECT oid FROM pg_catalog.pg_class WHERE relname = $3 AND "
    "relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = CURRENT_SCHEMA()))";
// Counts the index by both name and table, so an index on deleted_at under another name does not
// satisfy it.
constexpr std::string_view kIndexQuery =
    "SELECT count(*) FROM pg_indexes WHERE tablename = $1 AND indexname = $2 AND schemaname = "
    "CURRENT_SCHEMA()";

// The table as the migration creates it, made here by hand.
constexpr std::string_view kPostsTable =
    "CREATE TABLE posts (id bigserial, created_at timestamptz, updated_at timestamptz, "
    "deleted_at timestamptz, title text, body text, PRIMARY KEY (id));\n"
    "CREATE INDEX idx_posts_deleted_at ON posts (deleted_at);";

// Columns (type, NOT NULL, default), constraints and indexes of "posts", as psql sees them.
constexpr std::string_view kSchemaSnapshot =
    "SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
    "pg_get_expr(d.adbin, d.adrelid) FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = "
    "a.attrelid AND d.adnum = a.attnum WHERE a.attrelid = 'posts'::regclass AND a.attnum > 0 AND "
    "NOT a.attisdropped ORDER BY a.attnum;\n"
    "SELECT conname, contype FROM pg_constraint WHERE conrelid = 'posts'::regclass ORDER BY 1;\n"
    "SELECT indexname FROM pg_indexes WHERE tablename = 'posts' ORDER BY 1;\n"
    "SELECT coalesce(col_description('posts'::regclass, attnum), '') FROM pg_attribute WHERE "
    "attrelid = 'posts'::regclass AND attnum > 0 AND NOT attisdropped ORDER BY attnum;";

// Builds the expected statement sequences from the constants above; database_, Sql, Sent and db_
// come from StorageTest.
class MigratorTest : public testing::StorageTest {
 protected:
  // The parameters appear in the text as WithParams renders them, so a comparison covers both the
  // SQL and its values.
  std::string Exists() const { return WithParams(kExists, "$1 = 'posts', $2 = 'BASE TABLE'"); }
  // The six queries of one inspection, in the order the migration sends them; the column, unique
  // and constraint queries take the database name as $1.
  std::vector<std::string> Inspection() const {
    std::string db = "$1 = '" + database_ + "', $2 = 'posts'";
    return {"SELECT CURRENT_DATABASE()",       WithParams(kColumns, db),
            "SELECT * FROM \"posts\" LIMIT 1", WithParams(kUnique, db + ", $3 = 'UNIQUE'"),
            WithParams(kConstraints, db),      WithParams(kFullTypes, "$1 = 'posts'")};
  }
  // The column name is the only part that varies between the comment queries of one run.
  static std::string Comment(std::string_view column) {
    return WithParams(kComment, "$1 = 'posts', $2 = '" + std::string(column) + "', $3 = 'posts'");
  }
  static std::string IndexQuery() {
    return WithParams(kIndexQuery, "$1 = 'posts', $2 = 'idx_posts_deleted_at'");
  }
  // The statements of a run over a table with all six columns, where `altered` lists what is
  // sent for a column between its comparison and its comment query.
  std::vector<std::string> Run(std::map<std::string, std::vector<std::string>> altered = {}) const {
    // A run over an existing table starts with the existence check; a missing table takes the
    // create path shown in the first test instead.
    std::vector<std::string> out = {Exists()};
    for (auto& s : Inspection()) out.push_back(s);
    // Columns in the migration's order. operator[] on the copy of `altered` adds an empty list for
    // each unlisted column, so an empty map gives 1 + 6 + 6 + 1 = 14 statements.
    for (std::string column : {"id", "created_at", "updated_at", "deleted_at", "title", "body"}) {
      for (auto& s : altered[column]) out.push_back(s);
      out.push_back(Comment(column));
    }
    // The index check always ends a run that completes.
    out.push_back(IndexQuery());
    return out;
  }
  // The inspection repeated and followed by `then`, which is what the migration sends when it
  // inspects again before changing a column.
  std::vector<std::string> Reinspect(std::vector<std::string> then = {}) const {
    std::vector<std::string> out = Inspection();
    out.insert(out.end(), then.begin(), then.end());
    return out;
  }
  // Runs the four snapshot queries and returns their rows as lines with "|" between fields; the
  // comment query gives an empty line for each column without a comment.
  std::string Snapshot() { return Sql(std::string(kSchemaSnapshot)); }
  // Drops what an earlier case left named posts, runs `setup` and forgets the statements so far.
  void Reset(const std::string& setup) {
    // DROP TABLE IF EXISTS fails when posts is a view, so the view is looked up in pg_views and
    // dropped first. other_posts and posts_title_seq are what some cases leave behind.
    Sql("DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_views WHERE viewname = 'posts') THEN DROP VIEW "
        "posts; END IF; END $$;\n"
        "DROP TABLE IF EXISTS posts, other_posts; DROP SEQUENCE IF EXISTS posts_title_seq;\n" +
        setup);
    // Drains the setup statements so the next Sent() holds only the migration's statements.
    Sent();
  }
};

// On an empty database the table is created without any inspection, and a second run then reads
// the schema and changes nothing.
TEST_F(MigratorTest, EmptyDatabaseGetsTableAndIndexInThreeStatements) {
  // Any failure stops the test here, before the log comparisons.
  ASSERT_TRUE(MigratePostTable(*db_).has_value());
  // The existence check, CREATE TABLE, CREATE INDEX: no inspection and no comment queries.
  EXPECT_THAT(Sent(),
              ElementsAreArray({Exists(), std::string(kCreateTable), std::string(kCreateIndex)}));
  // posts_pkey appears twice: once as constraint type p and once as the index that the primary key
  // brings. The six trailing empty lines are the six columns without comments.
  EXPECT_EQ(Snapshot(),
            "id|bigint|t|nextval('posts_id_seq'::regclass)\n"
            "created_at|timestamp with time zone|f|\n"
            "updated_at|timestamp with time zone|f|\n"
            "deleted_at|timestamp with time zone|f|\n"
            "title|text|f|\n"
            "body|text|f|\n"
            "posts_pkey|p\n"
            "idx_posts_deleted_at\n"
            "posts_pkey\n\n\n\n\n\n");

  // The next cold start inspects and changes nothing.
  std::string before = Snapshot();
  ASSERT_TRUE(MigratePostTable(*db_).has_value());
  std::vector<std::string> second = Sent();
  // 14 = 1 existence check + 6 inspection + 6 comment queries + 1 index check, so no DDL was sent.
  EXPECT_EQ(second.size(), 14u);
  EXPECT_THAT(second, ElementsAreArray(Run()));
  // The schema is unchanged by the second run.
  EXPECT_EQ(Snapshot(), before);
}

// One starting table for ExistingTableVariants: SQL applied to kPostsTable, the statements
// expected per column, and a line the snapshot must still hold.
struct Variant {
  const char* name;
  const char* setup;  // run after the table of the migration was made by hand
  // What is sent for a column between its comparison and its comment query (MigratorTest::Run);
  // a column that the table lacks gets its ADD there and no comment query.
  std::map<std::string, std::vector<std::string>> altered;
  // When true, each list in `altered` is prefixed with a full inspection through Reinspect, even
  // when that list is empty.
  bool reinspect_for = false;  // the column in `altered` is first inspected again
  const char* snapshot_lines;  // lines the snapshot must hold afterwards
};

// The first four variants differ from the migration's table yet send nothing beyond the standard
// run; the others re-inspect the affected column and alter it, or alter nothing.
TEST_F(MigratorTest, ExistingTableVariants) {
  // Expected for a varchar(255) title; a plain text title with NOT NULL is left alone, as the
  // second variant shows.
  const char* kTitleToText =
      "ALTER TABLE \"posts\" ALTER COLUMN \"title\" TYPE text USING \"title\"::text";
  // created_at of type timestamp is altered to timestamptz only when it also has a default
  // ("timestamp created_at with default"); without one it is kept.
  const Variant variants[] = {
      {"extra column untouched",
       "ALTER TABLE posts ADD views integer NOT NULL DEFAULT 0;",
       {},
       false,
       "views|integer|t|0\n"},
      {"title text NOT NULL stays",
       "ALTER TABLE posts ALTER title SET NOT NULL;",
       {},
       false,
       "title|text|t|\n"},
      {"created_at timestamp without default stays",
       "ALTER TABLE posts ALTER created_at TYPE timestamp;",
       {},
       false,
       "created_at|timestamp without time zone|f|\n"},
      {"integer id without key never altered",
       "ALTER TABLE posts DROP CONSTRAINT posts_pkey; ALTER TABLE posts ALTER id TYPE integer;",
       {},
       false,
       "id|integer|t|nextval('posts_id_seq'::regclass)\n"},
      {"varchar title",
       "ALTER TABLE posts ALTER title TYPE varchar(255);",
       {{"title", {kTitleToText}}},
       true,
       "title|text|f|\n"},
      {"varchar title NOT NULL",
       "ALTER TABLE posts ALTER title TYPE varchar(255), ALTER title SET NOT NULL;",
       {{"title", {kTitleToText, "ALTER TABLE \"posts\" ALTER COLUMN \"title\" DROP NOT NULL"}}},
       true,
       "title|text|f|\n"},
      {"text body with default keeps it",
       "ALTER TABLE posts ALTER body SET DEFAULT 'none';",
       {{"body", {}}},
       true,
       "body|text|f|'none'::text\n"},
      {"timestamp created_at with default",
       "ALTER TABLE posts ALTER created_at TYPE timestamp, ALTER created_at SET DEFAULT now();",
       {{"created_at",
         {"ALTER TABLE \"posts\" ALTER COLUMN \"created_at\" TYPE timestamptz USING "
          "\"created_at\"::timestamptz"}}},
       true,
       "created_at|timestamp with time zone|f|now()\n"},
      {"unique title keeps its constraint",
       "ALTER TABLE posts ADD CONSTRAINT one_title UNIQUE (title);",
       {{"title", {}}},
       true,
       "one_title|u\n"},
      {"commented body keeps its comment",
       "COMMENT ON COLUMN posts.body IS 'the text';",
       {{"body", {}}},
       true,
       "the text"},
  };
  // Each variant starts from a fresh table, so no change carries over from one variant to the
  // next.
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    // posts_title_seq is dropped as well so that no sequence is left over between variants.
    Sql("DROP TABLE IF EXISTS posts; DROP SEQUENCE IF EXISTS posts_title_seq;\n" +
        std::string(kPostsTable) + "\n" + v.setup);
    // Drains the setup statements.
    Sent();
    ASSERT_TRUE(MigratePostTable(*db_).has_value());
    // A copy is needed because Reinspect rewrites the lists in place below.
    std::map<std::string, std::vector<std::string>> altered = v.altered;
    if (v.reinspect_for) {
      // An empty list becomes just the inspection: the column is inspected again and nothing is
      // altered, as for the body with a default.
      for (auto& [column, statements] : altered) statements = Reinspect(statements);
    }
    EXPECT_THAT(Sent(), ElementsAreArray(Run(altered)));
    // HasSubstr, because only the variant's own line is checked and not the whole snapshot.
    EXPECT_THAT(Snapshot(), HasSubstr(v.snapshot_lines));
  }
}

// A missing column is added with a plain ADD and gets no comment query; a missing id becomes
// bigserial without the primary key it had before.
TEST_F(MigratorTest, MissingColumnsAreAddedWithoutAKey) {
  // body is dropped, so the table holds only the first five columns.
  Sql(std::string(kPostsTable) + "\nALTER TABLE posts DROP COLUMN body;");
  Sent();
  ASSERT_TRUE(MigratePostTable(*db_).has_value());
  std::vector<std::string> expected = {Exists()};
  for (auto& s : Inspection()) expected.push_back(s);
  // Comment queries only for the columns the table has; body's ADD follows in the migration's
  // order, after title's comment query.
  for (const char* column : {"id", "created_at", "updated_at", "deleted_at", "title"}) {
    expected.push_back(Comment(column));
  }
  // text with no constraints: the snapshot below shows it nullable and without a default.
  expected.push_back("ALTER TABLE \"posts\" ADD \"body\" text");
  expected.push_back(IndexQuery());
  EXPECT_THAT(Sent(), ElementsAreArray(expected));
  EXPECT_THAT(Snapshot(), HasSubstr("body|text|f|\n"));

  // The table is recreated with id dropped instead of body.
  Sql("DROP TABLE posts;\n" + std::string(kPostsTable) + "\nALTER TABLE posts DROP COLUMN id;");
  Sent();
  ASSERT_TRUE(MigratePostTable(*db_).has_value());
  expected = {Exists()};
  for (auto& s : Inspection()) expected.push_back(s);
  // id comes first in the migration's order, so its ADD directly follows the inspection.
  expected.push_back("ALTER TABLE \"posts\" ADD \"id\" bigserial");
  for (const char* column : {"created_at", "updated_at", "deleted_at", "title", "body"}) {
    expected.push_back(Comment(column));
  }
  expected.push_back(IndexQuery());
  EXPECT_THAT(Sent(), ElementsAreArray(expected));
  std::string snapshot = Snapshot();
  // bigserial still gives NOT NULL and a default that reads from a sequence.
  EXPECT_THAT(snapshot, HasSubstr("id|bigint|t|nextval('posts_id_seq'::regclass)\n"));
  // No constraint row of type p, so the added id has no key.
  EXPECT_THAT(snapshot, ::testing::Not(HasSubstr("|p\n")));  // no primary key
}

// An index on deleted_at under another name is not recognised, so the migration creates its own
// index next to it.
TEST_F(MigratorTest, IndexOfAnotherNameDoesNotCount) {
  Sql("CREATE TABLE posts (id bigserial, created_at timestamptz, updated_at timestamptz, "
      "deleted_at timestamptz, title text, body text, PRIMARY KEY (id));\n"
      "CREATE INDEX posts_deleted ON posts (deleted_at);");
  Sent();
  ASSERT_TRUE(MigratePostTable(*db_).has_value());
  std::vector<std::string> expected = Run();
  // CREATE INDEX IF NOT EXISTS follows the index check because no index named idx_posts_deleted_at
  // was found.
  expected.push_back(std::string(kCreateIndex));
  EXPECT_THAT(Sent(), ElementsAreArray(expected));
  // Both indexes exist afterwards, listed in name order.
  EXPECT_THAT(Snapshot(), HasSubstr("idx_posts_deleted_at\nposts_deleted\n"));
}

// title is recreated as bigserial, so it gains a NOT NULL constraint, a default that calls
// nextval, and a sequence named posts_title_seq.
TEST_F(MigratorTest, SequenceDefaultIsDroppedWithItsSequence) {
  // After the drop and re-add title is the last column of the table, yet the run below still
  // handles it before body: the migration follows its own column order.
  Sql(std::string(kPostsTable) +
      "\nALTER TABLE posts DROP COLUMN title; ALTER TABLE posts ADD title bigserial;");
  Sent();
  ASSERT_TRUE(MigratePostTable(*db_).has_value());
  // For title: inspection again, read of the default, a type change without USING, drop of the
  // default, drop of the sequence, and then drop of NOT NULL.
  EXPECT_THAT(
      Sent(),
      ElementsAreArray(
          Run({{"title",
                Reinspect({WithParams("SELECT column_default FROM information_schema.columns WHERE "
                                      "table_name = $1 AND column_name = $2",
                                      "$1 = 'posts', $2 = 'title'"),
                           "ALTER TABLE \"posts\" ALTER COLUMN \"title\" TYPE text",
                           "ALTER TABLE \"posts\" ALTER COLUMN title DROP DEFAULT",
                           "DROP SEQUENCE IF EXISTS posts_title_seq",
                           "ALTER TABLE \"posts\" ALTER COLUMN \"title\" DROP NOT NULL"})}})));
  EXPECT_THAT(Snapshot(), HasSubstr("title|text|f|\n"));
  // The sequence is gone, not only the default that used it.
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_class WHERE relname = 'posts_title_seq'"), "0");
}

// An identity title makes the run fail at title's turn; nothing is changed and the error appears
// only in the statement log.
TEST_F(MigratorTest, IdentityColumnStopsTheRunUnchanged) {
  Sql(std::string(kPostsTable) +
      "\nALTER TABLE posts DROP COLUMN title; ALTER TABLE posts ADD title bigint GENERATED BY "
      "DEFAULT AS IDENTITY;");
  // Taken before Sent() so that the snapshot's own queries are drained along with the setup.
  std::string before = Snapshot();
  Sent();
  auto result = MigratePostTable(*db_);
  ASSERT_FALSE(result.has_value());
  // Only a substring of the message is checked.
  EXPECT_THAT(result.error().message(), HasSubstr("NULL"));
  std::vector<std::string> expected = {Exists()};
  for (auto& s : Inspection()) expected.push_back(s);
  // Comment queries for the four columns before title, then title's inspection and default read;
  // there is no body comment query and no index check, because the run stops there.
  for (const char* column : {"id", "created_at", "updated_at", "deleted_at"}) {
    expected.push_back(Comment(column));
  }
  for (auto& s : Inspection()) expected.push_back(s);
  expected.push_back(
      WithParams("SELECT column_default FROM information_schema.columns WHERE table_name = $1 AND "
                 "column_name = $2",
                 "$1 = 'posts', $2 = 'title'"));
  EXPECT_THAT(Sent(), ElementsAreArray(expected));
  // The failure left the schema exactly as it was.
  EXPECT_EQ(Snapshot(), before);
  // The failure is in the statement log; the migration writes nothing of its own.
  EXPECT_THAT(StatementLogText(), HasSubstr(result.error().message()));
}

// A view named posts passes the existence check as absent, so CREATE TABLE is attempted and fails.
TEST_F(MigratorTest, ViewNamedPostsCountsAsAbsentAndCreateFails) {
  Sql("CREATE VIEW posts AS SELECT 1 AS id;");
  Sent();
  auto result = MigratePostTable(*db_);
  ASSERT_FALSE(result.has_value());
  const pg::ServerError* server = pg::AsServerError(result.error());
  ASSERT_NE(server, nullptr) << result.error().message();
  // 42P07 is PostgreSQL's duplicate_table code: the name is already taken by the view.
  EXPECT_EQ(server->code, "42P07");
  std::vector<std::string> sent = Sent();
  // The existence check and the failed CREATE; nothing follows the failure.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], Exists());
  // A failed statement is recorded with an "ERROR " prefix in front of its text.
  EXPECT_THAT(sent[1], HasSubstr(std::string(kCreateTable)));
  EXPECT_THAT(sent[1], ::testing::StartsWith("ERROR "));
}

// Whether a server event changed the schema.
bool IsDdl(const std::string& text) {
  // Anything other than a SELECT, whether it failed or succeeded, is treated as a schema change.
  return !text.starts_with("SELECT") && !text.starts_with("ERROR SELECT");
}

// For each starting state, the quick mode either sends only its check or sends its check followed
// by exactly the full run's statements, and it leaves the same schema.
TEST_F(MigratorTest, QuickSendsTheDdlOfTheFullRunAndLeavesTheSameSchema) {
  const std::string table = std::string(kPostsTable) + "\n";
  struct Case {
    const char* name;
    std::string setup;
    // When true, the quick mode sends only its check, and the full run must have sent no DDL.
    bool up_to_date;  // the check alone is sent
  };
  // "unique pair" and "empty comment" count as up to date, while a single-column unique index or a
  // non-empty comment does not.
  const Case cases[] = {
      {"missing table", "", false},
      {"as the migration makes it", table, true},
      {"extra column", table + "ALTER TABLE posts ADD views integer NOT NULL DEFAULT 0;", true},
      {"missing column", table + "ALTER TABLE posts DROP COLUMN body;", false},
      {"missing id", table + "ALTER TABLE posts DROP COLUMN id;", false},
      {"missing index", table + "DROP INDEX idx_posts_deleted_at;", false},
      {"index of another name",
       table + "DROP INDEX idx_posts_deleted_at; CREATE INDEX posts_deleted ON posts (deleted_at);",
       false},
      {"index of the name on another table",
       table + "DROP INDEX idx_posts_deleted_at; CREATE TABLE other_posts (deleted_at "
               "timestamptz); CREATE INDEX idx_posts_deleted_at ON other_posts (deleted_at);",
       false},
      {"wrong size", table + "ALTER TABLE posts ALTER title TYPE varchar(255);", false},
      {"wrong size and not null",
       table + "ALTER TABLE posts ALTER title TYPE varchar(255), ALTER title SET NOT NULL;", false},
      {"not null", table + "ALTER TABLE posts ALTER title SET NOT NULL;", false},
      {"timestamp without zone", table + "ALTER TABLE posts ALTER created_at TYPE timestamp;",
       false},
      {"default", table + "ALTER TABLE posts ALTER body SET DEFAULT 'none';", false},
      {"unique", table + "ALTER TABLE posts ADD CONSTRAINT one_title UNIQUE (title);", false},
      {"unique index", table + "CREATE UNIQUE INDEX one_body ON posts (body);", false},
      {"unique pair", table + "ALTER TABLE posts ADD CONSTRAINT one_pair UNIQUE (title, body);",
       true},
      {"comment", table + "COMMENT ON COLUMN posts.body IS 'the text';", false},
      {"empty comment", table + "COMMENT ON COLUMN posts.body IS '';", true},
      {"integer id without key",
       table + "ALTER TABLE posts DROP CONSTRAINT posts_pkey; ALTER TABLE posts ALTER id TYPE "
               "integer;",
       false},
      {"sequence default on title",
       table + "ALTER TABLE posts DROP COLUMN title; ALTER TABLE posts ADD title bigserial;",
       false},
      {"identity title (the run fails)",
       table + "ALTER TABLE posts DROP COLUMN title; ALTER TABLE posts ADD title bigint GENERATED "
               "BY DEFAULT AS IDENTITY;",
       false},
      {"view named posts", "CREATE VIEW posts AS SELECT 1 AS id;", false},
  };
  // Each case runs the full mode and then the quick mode from the same starting state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(c.setup);
    const bool full_ok = MigratePostTable(*db_, MigrateMode::kFull).has_value();
    const std::vector<std::string> full = Sent();
    // For the view case no schema is compared afterwards.
    const std::string full_schema = c.setup.starts_with("CREATE VIEW") ? "" : Snapshot();

    Reset(c.setup);
    // Both modes succeed or fail together.
    EXPECT_EQ(MigratePostTable(*db_, MigrateMode::kQuick).has_value(), full_ok);
    std::vector<std::string> quick = Sent();
    ASSERT_FALSE(quick.empty());
    // The quick mode's own check always comes first and is removed before the comparison.
    EXPECT_THAT(quick[0], ::testing::StartsWith("SELECT a.attname, a.atttypid"));
    quick.erase(quick.begin());
    if (c.up_to_date) {
      // Up to date means nothing after the check, and the full run confirms that it had nothing to
      // change either.
      EXPECT_THAT(quick, ElementsAreArray(std::vector<std::string>{}));
      EXPECT_THAT(full, ::testing::Not(::testing::Contains(::testing::Truly(IsDdl))));
    } else {
      // Anything else: the full run, statement for statement.
      EXPECT_THAT(quick, ElementsAreArray(full));
    }
    // An empty full_schema means the view case, which is not compared.
    if (!full_schema.empty()) {
      EXPECT_EQ(Snapshot(), full_schema);
    }
  }
}

// The quick check reads pg_index itself, where the full run learns of keys and indexes only through
// information_schema and pg_indexes, views that read the catalogs with their owner's rights. So
// taking SELECT on pg_index from PUBLIC makes the check fail on a real server and leaves the full
// run as it was; pg_index is a catalog of each database, so only this test's database changes.
TEST_F(MigratorTest, QuickCheckThatFailsIsFollowedByTheFullRun) {
  // Applied through psql to this test's database only; the table cases below then run with the
  // revoked right.
  testing::Psql(database_, "REVOKE SELECT ON pg_catalog.pg_index FROM PUBLIC;");
  const std::string table = std::string(kPostsTable) + "\n";
  struct Case {
    const char* name;
    std::string setup;
    // Only the view case fails, with the same 42P07 that CREATE TABLE gives in the full mode.
    const char* full_run_error;  // the SQLSTATE the full run fails with; null when it succeeds
  };
  const Case cases[] = {
      {"missing table", "", nullptr},
      {"as the migration makes it", table, nullptr},
      {"missing column", table + "ALTER TABLE posts DROP COLUMN body;", nullptr},
      {"view named posts", "CREATE VIEW posts AS SELECT 1 AS id;", "42P07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The full run of each case is recorded first and used as the expected tail of the quick run.
    Reset(c.setup);
    const base::Status full_result = MigratePostTable(*db_, MigrateMode::kFull);
    // The full run does not read pg_index, so it still succeeds whenever the case has a table.
    ASSERT_EQ(full_result.has_value(), c.full_run_error == nullptr)
        << ::testing::PrintToString(full_result);
    const std::vector<std::string> full = Sent();
    ASSERT_FALSE(full.empty());
    // The full run starts with the existence check even with the revoked right.
    EXPECT_EQ(full[0], Exists());
    const std::string full_schema = c.full_run_error ? "" : Snapshot();

    Reset(c.setup);
    // Only the log written from here on is searched, so earlier cases cannot satisfy the checks.
    const size_t log_start = StatementLogText().size();
    const base::Status result = MigratePostTable(*db_, MigrateMode::kQuick);
    std::vector<std::string> quick = Sent();
    ASSERT_FALSE(quick.empty());
    // The check's failure is recorded as "ERROR", the server's message, " | " and the SQL text.
    EXPECT_THAT(quick[0], ::testing::StartsWith("ERROR permission denied for table pg_index | "
                                                "SELECT a.attname, a.atttypid"));
    quick.erase(quick.begin());
    // After the failed check the quick mode sends the full run unchanged.
    ASSERT_THAT(quick, ElementsAreArray(full));
    // The statement log shows the check's failure, and the full run's when it fails too.
    const std::string logged = StatementLogText().substr(log_start);
    EXPECT_THAT(logged, HasSubstr("permission denied for table pg_index"));
    if (c.full_run_error == nullptr) {
      // The check's failure does not reach the caller when the full run succeeds.
      EXPECT_THAT(result, testing::IsOk());
      const std::string schema = Snapshot();
      EXPECT_EQ(schema, full_schema);
      // The missing column and the index were both created by the full run that followed the
      // check.
      EXPECT_THAT(schema, HasSubstr("body|text|f|\n"));
      EXPECT_THAT(schema, HasSubstr("idx_posts_deleted_at\n"));
    } else {
      // The result is the full run's failure, not the check's.
      ASSERT_FALSE(result.has_value());
      // The error reported is the full run's server error, not the permission error of the check.
      const pg::ServerError* server = pg::AsServerError(result.error());
      ASSERT_NE(server, nullptr) << result.error().message();
      EXPECT_EQ(server->code, c.full_run_error);
      EXPECT_THAT(logged, HasSubstr(result.error().message()));
    }
  }
}

// The off mode neither reads nor creates anything.
TEST_F(MigratorTest, OffSendsNothing) {
  ASSERT_TRUE(MigratePostTable(*db_, MigrateMode::kOff).has_value());
  EXPECT_THAT(Sent(), ElementsAreArray(std::vector<std::string>{}));
  // The posts table was not created.
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_class WHERE relname = 'posts'"), "0");
}

// An unset or empty value means full; names are matched exactly, so a different case or a leading
// space is refused, and the value is echoed in quotes.
TEST(MigrateModeTest, NamesAndRefusals) {
  EXPECT_EQ(ParseMigrateMode(nullptr).value(), MigrateMode::kFull);
  EXPECT_EQ(ParseMigrateMode("").value(), MigrateMode::kFull);
  EXPECT_EQ(ParseMigrateMode("full").value(), MigrateMode::kFull);
  EXPECT_EQ(ParseMigrateMode("quick").value(), MigrateMode::kQuick);
  EXPECT_EQ(ParseMigrateMode("off").value(), MigrateMode::kOff);
  // 100 characters, of which the message quotes the first 64 followed by "...".
  const std::string long_value(100, 'x');
  const std::pair<std::string, std::string> refused[] = {
      {"Quick", "\"Quick\""},
      {" off", "\" off\""},
      {"none", "\"none\""},
      {long_value, "\"" + std::string(64, 'x') + "...\""},
  };
  for (const auto& [value, shown] : refused) {
    auto mode = ParseMigrateMode(value.c_str());
    ASSERT_FALSE(mode) << value;
    EXPECT_EQ(mode.error().message(),
              "DB_MIGRATE must be full, quick or off (unset means full), got " + shown);
  }
}

}  // namespace
}  // namespace orm
