/*
 * Tests the post store functions against a live database that SetUp migrates, with the process's
 * local zone set to UTC+05:30. Each test compares the exact statements and parameters sent (Sent
 * and SentEvents drain the statement log), the rows as read back through SQL, and the error kinds
 * or SQLSTATE codes returned. Writes are sent between "begin" and "commit", while reads are single
 * statements. Soft deletion sets deleted_at, and every read and update filters on deleted_at IS
 * NULL.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "base/time.h"
#include "orm/pg_fixture.h"
#include "orm/posts/migrator.h"
#include "orm/posts/post_store.h"
#include "pg/wire/server_error.h"
#include "support/status_matchers.h"

namespace orm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::IsOk;

// id is left out, so the bigserial default assigns it and RETURNING hands it back to the caller's
// post.
constexpr std::string_view kInsert =
    "INSERT INTO \"posts\" (\"created_at\",\"updated_at\",\"deleted_at\",\"title\",\"body\") "
    "VALUES ($1,$2,$3,$4,$5) RETURNING \"id\"";
constexpr std::string_view kList = "SELECT * FROM \"posts\" WHERE \"posts\".\"deleted_at\" IS NULL";
// The id is always sent as a parameter and is read by the server; LIMIT 1 gives at most one row.
constexpr std::string_view kFind =
    "SELECT * FROM \"posts\" WHERE \"posts\".\"id\" = $1 AND \"posts\".\"deleted_at\" IS NULL "
    "ORDER BY \"posts\".\"id\" LIMIT 1";
// The deleted_at IS NULL condition lets a second delete match no row, so the first deletion time
// is kept.
constexpr std::string_view kSoftDelete =
    "UPDATE \"posts\" SET \"deleted_at\"=$1 WHERE \"posts\".\"id\" = $2 AND "
    "\"posts\".\"deleted_at\" IS NULL";

// The log shows the id as quoted text because it is sent as text and converted by the server.
std::string Find(std::string_view id) {
  return testing::WithParams(kFind, "$1 = '" + std::string(id) + "'");
}
std::string SoftDelete(std::string_view id) {
  // <time> stands for the timestamp parameter, whose value changes on every run.
  return testing::WithParams(kSoftDelete, "$1 = <time>, $2 = '" + std::string(id) + "'");
}

// A non-server error yields its message instead of a code, so a failed comparison shows what went
// wrong.
std::string Code(const base::Error& error) {
  const pg::ServerError* server = pg::AsServerError(error);
  return server == nullptr ? "not a server error: " + error.message() : server->code;
}

class PostStoreTest : public testing::StorageTest {
 protected:
  // POSIX TZ syntax inverts the sign, so "XST-05:30" is UTC+05:30, that is 5*3600 + 30*60 = 19800
  // seconds.
  void SetUp() override {
    // A zone east of UTC with a half-hour offset, so that instants read back show it.
    setenv("TZ", "XST-05:30", 1);
    tzset();
    // Runs after tzset so the newly set zone is used instead of an offset remembered from before.
    base::ForgetLocalOffsets();
    testing::StorageTest::SetUp();
    ASSERT_TRUE(MigratePostTable(*db_).has_value());
    // Drains the migration's statements so each test sees only its own.
    Sent();
  }
  // The zone is restored after the fixture's teardown, in the reverse order of SetUp.
  void TearDown() override {
    testing::StorageTest::TearDown();
    unsetenv("TZ");
    tzset();
    base::ForgetLocalOffsets();
  }

  // InsertPost fills in the post's ID and timestamps, which the tests then read from the returned
  // copy.
  models::Post Insert(std::string title, std::string body) {
    models::Post post;
    post.Title = std::move(title);
    post.Body = std::move(body);
    auto result = InsertPost(*db_, post);
    EXPECT_THAT(result, IsOk());
    return post;
  }
  // Reads columns straight from the table through psql, with "|" between the values.
  std::string Row(uint64_t id, std::string_view columns) {
    return Sql("SELECT " + std::string(columns) + " FROM posts WHERE id = " + std::to_string(id));
  }
};

// Microsecond storage: a CreatedAt with 123456789 nanoseconds is read back as 123456000, carrying
// the local offset of 19800 seconds.
TEST_F(PostStoreTest, InsertStoresMicrosecondsAndFindReadsThemBackInTheLocalZone) {
  models::Post post = Insert("", "");
  EXPECT_GT(post.ID, 0u);
  EXPECT_EQ(post.CreatedAt, post.UpdatedAt);
  EXPECT_FALSE(post.DeletedAt.has_value());
  // One insert is sent between "begin" and "commit", with a NULL deleted_at and the two empty
  // texts.
  EXPECT_THAT(Sent(), ElementsAre("begin",
                                  testing::WithParams(kInsert,
                                                      "$1 = <time>, $2 = <time>, $3 = NULL, "
                                                      "$4 = '', $5 = ''"),
                                  "commit"));
  // Empty texts, not NULL; times truncated to the microsecond.
  const int64_t micros = post.CreatedAt.UnixMicros();
  // "f|f|t|t|..." means empty rather than NULL texts, no deletion time, equal times, and
  // created_at in microseconds equal to what the client holds.
  EXPECT_EQ(Row(post.ID,
                "title IS NULL, body IS NULL, deleted_at IS NULL, created_at = updated_at, "
                "(extract(epoch FROM created_at) * 1000000)::bigint"),
            "f|f|t|t|" + std::to_string(micros));

  models::Post found;
  ASSERT_TRUE(FindPostByID(*db_, std::to_string(post.ID), found).has_value());
  // A read is a single statement with no transaction around it.
  EXPECT_THAT(Sent(), ElementsAre(Find(std::to_string(post.ID))));
  EXPECT_EQ(found.ID, post.ID);
  EXPECT_EQ(found.CreatedAt.seconds, post.CreatedAt.seconds);
  // Integer division drops the sub-microsecond digits the server never stored.
  EXPECT_EQ(found.CreatedAt.nanos, post.CreatedAt.nanos / 1000 * 1000);
  EXPECT_EQ(found.CreatedAt.offset, 5 * 3600 + 30 * 60);
  EXPECT_EQ(found.UpdatedAt, found.CreatedAt);
  EXPECT_FALSE(found.DeletedAt.has_value());
  EXPECT_EQ(found.Title, "");
  EXPECT_EQ(found.Body, "");
}

// A list with no posts succeeds with an empty vector, and soft-deleted posts are left out.
TEST_F(PostStoreTest, ListHoldsLivePostsOnlyAndIsEmptyNotAbsent) {
  std::vector<models::Post> posts;
  ASSERT_TRUE(ListPosts(*db_, posts).has_value());
  EXPECT_TRUE(posts.empty());
  EXPECT_THAT(Sent(), ElementsAre(std::string(kList)));

  models::Post first = Insert("first", "one");
  models::Post second = Insert("second", "two");
  ASSERT_TRUE(SoftDeletePost(*db_, std::to_string(first.ID)).has_value());
  // Drains the inserts and the delete so that only the list statement is compared below.
  Sent();
  ASSERT_TRUE(ListPosts(*db_, posts).has_value());
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].ID, second.ID);
  EXPECT_EQ(posts[0].Title, "second");
  EXPECT_EQ(posts[0].Body, "two");
  EXPECT_THAT(Sent(), ElementsAre(std::string(kList)));
}

// A list read in place holds what the copied list holds, the text of a column that is not text
// included (its conversion is kept beside the rows).
TEST_F(PostStoreTest, AListReadInPlaceMatchesTheCopiedList) {
  // The posts cover a short text, a text too long for std::string's inline buffer, and a deleted
  // post that must not appear.
  Insert("first", "one");
  Insert("", "a body longer than the short-string buffer of a std::string");
  ASSERT_TRUE(SoftDeletePost(*db_, std::to_string(Insert("gone", "x").ID)).has_value());
  // Reads the same list both ways, copied into a vector and in place into a PostList, and compares
  // every field row by row.
  auto same = [&] {
    std::vector<models::Post> copied;
    ASSERT_TRUE(ListPosts(*db_, ListOptions{}, copied).has_value());
    PostList list;
    ASSERT_TRUE(ListPosts(*db_, ListOptions{}, list).has_value());
    ASSERT_EQ(list.posts.size(), copied.size());
    for (std::size_t i = 0; i < copied.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(list.posts[i].ID, copied[i].ID);
      EXPECT_EQ(list.posts[i].CreatedAt, copied[i].CreatedAt);
      EXPECT_EQ(list.posts[i].UpdatedAt, copied[i].UpdatedAt);
      EXPECT_EQ(list.posts[i].DeletedAt, copied[i].DeletedAt);
      EXPECT_EQ(list.posts[i].Title, copied[i].Title);
      EXPECT_EQ(list.posts[i].Body, copied[i].Body);
    }
  };
  same();
  // The title becomes the length of its old text, for example "first" becomes 5, so the in-place
  // list has to convert a non-text column.
  Sql("ALTER TABLE posts ALTER title TYPE integer USING length(title)");
  {
    // The cached statement's result changed type: the server refuses it once, and it is
    // prepared again.
    std::vector<models::Post> stale;
    (void)ListPosts(*db_, ListOptions{}, stale);
  }
  // After the stale statement was refused once, both ways of listing agree again.
  same();
  PostList list;
  ASSERT_TRUE(ListPosts(*db_, ListOptions{}, list).has_value());
  // With title no longer text, the test expects one spill entry for each post.
  EXPECT_EQ(list.spill.size(), list.posts.size());
  // A failed list holds no posts.
  Sql("DROP TABLE posts");
  EXPECT_FALSE(ListPosts(*db_, ListOptions{}, list).has_value());
  EXPECT_TRUE(list.posts.empty());
}

// Pages are cut by id order with "id > after"; the table's physical order, changed here by an
// update, does not matter.
TEST_F(PostStoreTest, PagesFollowTheKeyWhateverTheServerOrder) {
  std::vector<std::uint64_t> ids;
  for (const char* title : {"a", "b", "c", "d", "e"}) ids.push_back(Insert(title, "x").ID);
  // ids[1] is soft-deleted, so it never appears on any page.
  ASSERT_TRUE(SoftDeletePost(*db_, std::to_string(ids[1])).has_value());
  // An updated row moves to the end of the table: the server's own order is no longer the key's.
  models::Post first;
  ASSERT_TRUE(FindPostByID(*db_, std::to_string(ids[0]), first).has_value());
  // The update rewrites ids[0]'s row, which moves its physical position.
  ASSERT_TRUE(UpdatePostFields(*db_, first, "a2", "").has_value());
  Sent();
  auto page = [&](std::optional<std::uint64_t> after, std::optional<std::size_t> limit) {
    std::vector<models::Post> posts;
    auto listed = ListPosts(*db_, ListOptions{after, limit}, posts);
    EXPECT_TRUE(listed.has_value()) << listed.error().message();
    std::vector<std::uint64_t> got;
    for (const models::Post& p : posts) got.push_back(p.ID);
    return got;
  };
  // With no `after`, '0' is sent, so the first two live ids are ids[0] and ids[2].
  EXPECT_THAT(page(std::nullopt, 2), ElementsAre(ids[0], ids[2]));
  EXPECT_THAT(Sent(), ElementsAre(testing::WithParams(
                          "SELECT * FROM \"posts\" WHERE \"posts\".\"deleted_at\" IS NULL AND "
                          "\"posts\".\"id\" > $1 ORDER BY \"posts\".\"id\" LIMIT $2",
                          "$1 = '0', $2 = '2'")));
  // The page starts after ids[2], skipping the deleted ids[1] along the way.
  EXPECT_THAT(page(ids[2], 2), ElementsAre(ids[3], ids[4]));
  EXPECT_THAT(page(ids[0], std::nullopt), ElementsAre(ids[2], ids[3], ids[4]));
  // A page past the last id is empty and still succeeds.
  EXPECT_THAT(page(ids[4], 10), ElementsAre());
  // Without a page the statement is the plain list's.
  Sent();
  std::vector<models::Post> all;
  ASSERT_TRUE(ListPosts(*db_, ListOptions{}, all).has_value());
  EXPECT_EQ(all.size(), 4u);
  // ListOptions{} sends kList, which has no ORDER BY and no LIMIT.
  EXPECT_THAT(Sent(), ElementsAre(std::string(kList)));
}

// A 16-byte bound on the values read makes the list fail with kListTooLargeKind and leaves the
// caller's vector as it was.
TEST_F(PostStoreTest, AListPastTheValueBoundIsTooLargeAndLeavesThePostsAlone) {
  Insert("first", "one");  // the first row alone has more than 16 bytes of values
  Insert("second", "two");
  // The vector starts with one element so that an untouched vector can be told apart from one
  // cleared by the failure.
  std::vector<models::Post> posts(1);
  auto listed = ListPosts(*db_, ListOptions{.max_value_bytes = 16}, posts);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind(), kListTooLargeKind);
  EXPECT_EQ(posts.size(), 1u);
  // Every row was still read (the trace counts them), so the connection serves the next list.
  EXPECT_THAT(StatementLogText(), HasSubstr("[rows:2]"));
  // A 200-byte bound is large enough for both rows on the same connection.
  ASSERT_TRUE(ListPosts(*db_, ListOptions{.max_value_bytes = 200}, posts).has_value());
  EXPECT_EQ(posts.size(), 2u);
}

// Both a soft-deleted id and an id no row has give kRecordNotFoundKind, and the output post stays
// default-constructed.
TEST_F(PostStoreTest, FindOfMissingOrDeletedPostIsRecordNotFound) {
  models::Post post = Insert("t", "b");
  ASSERT_TRUE(SoftDeletePost(*db_, std::to_string(post.ID)).has_value());
  Sent();
  for (std::string id : {std::to_string(post.ID), std::string("424242")}) {
    models::Post found;
    // The log entry names this file and the line of the call, which is the line after this one.
    const int line = __LINE__ + 1;
    auto result = FindPostByID(*db_, id, found);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), kRecordNotFoundKind);
    EXPECT_EQ(result.error().message(), "record not found");
    EXPECT_EQ(found.ID, 0u);
    EXPECT_EQ(found.Title, "");
    EXPECT_THAT(Sent(), ElementsAre(Find(id)));
    // Logged as an error at the caller's line, with no rows and the id written in.
    std::string log = StatementLogText();
    // \x1b[35;1m is the bold magenta ANSI colour code that the log puts in front of the message.
    EXPECT_THAT(log, HasSubstr(std::string(__FILE__) + ":" + std::to_string(line) +
                               " \x1b[35;1mrecord not found\n"));
    // The log shows the id written into the SQL text, although it was sent as a parameter.
    EXPECT_THAT(
        log, HasSubstr("[rows:0]\x1b[0m SELECT * FROM \"posts\" WHERE \"posts\".\"id\" = '" + id +
                       "' AND"));
  }
}

// Malformed ids reach the server only as parameters, so the server refuses them and no SQL text
// injected into them runs.
TEST_F(PostStoreTest, IdTextIsOnlyEverAParameter) {
  models::Post post = Insert("keep", "me");
  Sent();
  struct Case {
    std::string id, code;
  };
  // 22P02 is invalid text for a bigint; 9223372036854775808 is 2^63, one more than the bigint
  // maximum, hence 22003, out of range.
  const Case cases[] = {
      {"abc", "22P02"},
      {"1 OR 1=1; DROP TABLE posts; --", "22P02"},
      {"9223372036854775808", "22003"},
      {"", "22P02"},
      {"1.5", "22P02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    models::Post found;
    auto result = FindPostByID(*db_, c.id, found);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(Code(result.error()), c.code);
    EXPECT_EQ(found.ID, 0u);
    // A failed read is one event, kFind with the id unchanged as its parameter and a recorded
    // error.
    std::vector<testing::ServerEvent> events = SentEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].sql, kFind);
    EXPECT_EQ(events[0].params, "$1 = '" + c.id + "'");
    EXPECT_FALSE(events[0].error.empty());

    // The soft delete fails the same way inside its transaction: begin, the failing update,
    // commit.
    result = SoftDeletePost(*db_, c.id);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(Code(result.error()), c.code);
    events = SentEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].sql, "begin");
    EXPECT_EQ(events[1].sql, kSoftDelete);
    EXPECT_THAT(events[1].params, HasSubstr("$2 = '" + c.id + "'"));
    EXPECT_FALSE(events[1].error.empty());
    // Sent with the statement, the commit finds the transaction failed and rolls it back.
    EXPECT_EQ(events[2].sql, "commit");
  }
  // One row, still not deleted, so none of the ids changed anything.
  EXPECT_EQ(Sql("SELECT count(*), count(deleted_at), min(title) FROM posts"), "1|0|keep");

  // The server's own reading of a bigint decides: spaces, a plus sign and leading zeros pass.
  models::Post found;
  // The server reads the id as a bigint, so surrounding spaces, a "+" and leading zeros are
  // accepted.
  ASSERT_TRUE(FindPostByID(*db_, " +000" + std::to_string(post.ID) + " ", found).has_value());
  EXPECT_EQ(found.ID, post.ID);
}

// An empty title or body is left out of the SET list, while updated_at is always set; the cases
// run one after another on the same row.
TEST_F(PostStoreTest, UpdateSetsOnlyTheGivenTextsAndAlwaysTheTime) {
  models::Post post = Insert("old title", "old body");
  const std::string id = std::to_string(post.ID);
  struct Case {
    std::string title, body, sql, params, stored;
  };
  // The second case keeps "new title" from the first because the cases share one row.
  const Case cases[] = {
      {"new title", "",
       "UPDATE \"posts\" SET \"updated_at\"=$1,\"title\"=$2 WHERE \"posts\".\"deleted_at\" IS NULL "
       "AND \"id\" = $3",
       "$1 = <time>, $2 = 'new title', $3 = '" + id + "'", "new title|old body"},
      {"", "new body",
       "UPDATE \"posts\" SET \"updated_at\"=$1,\"body\"=$2 WHERE \"posts\".\"deleted_at\" IS NULL "
       "AND \"id\" = $3",
       "$1 = <time>, $2 = 'new body', $3 = '" + id + "'", "new title|new body"},
      {"", "",
       "UPDATE \"posts\" SET \"updated_at\"=$1 WHERE \"posts\".\"deleted_at\" IS NULL AND \"id\" = "
       "$2",
       "$1 = <time>, $2 = '" + id + "'", "new title|new body"},
      {"both", "set",
       "UPDATE \"posts\" SET \"updated_at\"=$1,\"title\"=$2,\"body\"=$3 WHERE "
       "\"posts\".\"deleted_at\" IS NULL AND \"id\" = $4",
       "$1 = <time>, $2 = 'both', $3 = 'set', $4 = '" + id + "'", "both|set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Sent();
    models::Post target;
    // Each case reads the post afresh, so the update starts from the stored row.
    ASSERT_TRUE(FindPostByID(*db_, id, target).has_value());
    const base::Instant created = target.CreatedAt;
    ASSERT_TRUE(UpdatePostFields(*db_, target, c.title, c.body).has_value());
    EXPECT_THAT(Sent(),
                ElementsAre(Find(id), "begin", testing::WithParams(c.sql, c.params), "commit"));
    EXPECT_EQ(Row(post.ID, "title, body"), c.stored);
    EXPECT_EQ(target.Title + "|" + target.Body, c.stored);
    // The creation time is untouched by the update.
    EXPECT_EQ(target.CreatedAt, created);
    // The stored updated_at equals the client's UpdatedAt in microseconds and is later than
    // created_at.
    EXPECT_EQ(
        Row(post.ID, "(extract(epoch FROM updated_at) * 1000000)::bigint, created_at < updated_at"),
        std::to_string(target.UpdatedAt.UnixMicros()) + "|t");
  }
}

// A post with ID 0 cannot form the update's WHERE condition; the update is refused before anything
// is sent, so no "begin" is sent either.
TEST_F(PostStoreTest, UpdateOfAPostWithoutIdIsRefusedInsideTheBracket) {
  models::Post post = Insert("untouched", "body");
  Sent();
  models::Post empty;
  const int line = __LINE__ + 1;
  auto result = UpdatePostFields(*db_, empty, "new", "");
  ASSERT_FALSE(result.has_value());
  // The refusal has its own kind, so callers can tell it apart from server errors.
  EXPECT_EQ(result.error().kind(), kMissingConditionKind);
  EXPECT_EQ(result.error().message(), "WHERE conditions required");
  // Nothing was sent, so no transaction was begun either.
  EXPECT_THAT(Sent(), ElementsAre());
  // The stored row is untouched: same title, and updated_at still equals created_at.
  EXPECT_EQ(Row(post.ID, "title, updated_at = created_at"), "untouched|t");
  EXPECT_THAT(StatementLogText(), HasSubstr(std::string(__FILE__) + ":" + std::to_string(line) +
                                            " \x1b[35;1mWHERE conditions required\n"));
}

// The update's deleted_at IS NULL condition matches nothing after the delete, which still counts
// as success.
TEST_F(PostStoreTest, UpdateOfAPostDeletedMeanwhileChangesNothingAndSucceeds) {
  models::Post post = Insert("title", "body");
  models::Post target;
  ASSERT_TRUE(FindPostByID(*db_, std::to_string(post.ID), target).has_value());
  ASSERT_TRUE(SoftDeletePost(*db_, std::to_string(post.ID)).has_value());
  ASSERT_TRUE(UpdatePostFields(*db_, target, "changed", "").has_value());
  // Neither the title nor updated_at changed.
  EXPECT_EQ(Row(post.ID, "title, updated_at = created_at"), "title|t");
}

// The second delete sends the same statement, which now matches no row, so the first deletion time
// stays.
TEST_F(PostStoreTest, SoftDeleteTwiceMarksOnceAndSucceedsBothTimes) {
  models::Post post = Insert("title", "body");
  const std::string id = std::to_string(post.ID);
  Sent();
  ASSERT_TRUE(SoftDeletePost(*db_, id).has_value());
  EXPECT_THAT(Sent(), ElementsAre("begin", SoftDelete(id), "commit"));
  // The first deletion time, used for the comparison after the second delete.
  std::string deleted_at = Row(post.ID, "deleted_at");
  EXPECT_FALSE(deleted_at.empty());
  ASSERT_TRUE(SoftDeletePost(*db_, id).has_value());
  EXPECT_THAT(Sent(), ElementsAre("begin", SoftDelete(id), "commit"));
  EXPECT_EQ(Row(post.ID, "deleted_at"), deleted_at);
  // Deleting an id no post has is a success too; rows are never removed.
  ASSERT_TRUE(SoftDeletePost(*db_, "424242").has_value());
  // The row count stays at one: a soft delete never removes rows.
  EXPECT_EQ(Sql("SELECT count(*) FROM posts"), "1");
}

// A NUL byte in the title is refused by the server with 22021, and the insert's transaction ends
// without a row.
TEST_F(PostStoreTest, ZeroByteInTitleIsRejectedByTheServerAndRolledBack) {
  models::Post post;
  // The explicit length of 9 keeps the NUL, which a C-string constructor would cut off.
  post.Title = std::string("zero\0byte", 9);
  auto result = InsertPost(*db_, post);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(Code(result.error()), "22021");
  std::vector<testing::ServerEvent> events = SentEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].sql, "begin");
  EXPECT_EQ(events[1].sql, kInsert);
  EXPECT_FALSE(events[1].error.empty());
  EXPECT_EQ(events[2].sql, "commit");  // answered ROLLBACK
  // The insert left no row behind.
  EXPECT_EQ(Sql("SELECT count(*) FROM posts"), "0");
  EXPECT_THAT(StatementLogText(), HasSubstr("(SQLSTATE 22021)"));
}

// A row written outside the store, with NULL times and texts and an extra column, is still read;
// the NULLs become zero or empty values.
TEST_F(PostStoreTest, NullColumnsReadAsEmptyValuesAndUnknownColumnsAreIgnored) {
  Sql("ALTER TABLE posts ADD views integer DEFAULT 7;\n"
      "INSERT INTO posts (id, created_at, updated_at, title, body) VALUES "
      "(41, NULL, NULL, NULL, NULL);");
  models::Post found;
  ASSERT_TRUE(FindPostByID(*db_, "41", found).has_value());
  EXPECT_EQ(found.ID, 41u);
  // IsZero marks a NULL timestamp that has been read back.
  EXPECT_TRUE(found.CreatedAt.IsZero());
  EXPECT_TRUE(found.UpdatedAt.IsZero());
  EXPECT_FALSE(found.DeletedAt.has_value());
  EXPECT_EQ(found.Title, "");
  EXPECT_EQ(found.Body, "");
  std::vector<models::Post> posts;
  ASSERT_TRUE(ListPosts(*db_, posts).has_value());
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].ID, 41u);
  EXPECT_EQ(posts[0].Title, "");
}

// With the table gone every operation fails with 42P01, undefined_table, each one after sending a
// single statement.
TEST_F(PostStoreTest, MissingTableFailsEveryOperation) {
  Sql("DROP TABLE posts;");
  Sent();
  models::Post post;
  post.Title = "t";
  auto result = InsertPost(*db_, post);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(Code(result.error()), "42P01");
  // The statement is prepared before its transaction: its failure there means no "begin" is sent.
  std::vector<testing::ServerEvent> events = SentEvents();
  // Only the INSERT appears, because its preparation failed before "begin" could be sent.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sql, kInsert);
  EXPECT_THAT(events[0].error, HasSubstr("relation \"posts\" does not exist"));

  std::vector<models::Post> posts;
  EXPECT_EQ(Code(ListPosts(*db_, posts).error()), "42P01");
  models::Post found;
  EXPECT_EQ(Code(FindPostByID(*db_, "1", found).error()), "42P01");
  models::Post target;
  target.ID = 1;
  EXPECT_EQ(Code(UpdatePostFields(*db_, target, "x", "y").error()), "42P01");
  EXPECT_EQ(Code(SoftDeletePost(*db_, "1").error()), "42P01");
  events = SentEvents();
  // One event per operation: the update and the soft delete also fail at preparation, before any
  // "begin".
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].sql, kList);
  EXPECT_EQ(events[1].sql, kFind);
  // Only the start is checked; the SET list depends on which texts were given.
  EXPECT_THAT(events[2].sql, ::testing::StartsWith("UPDATE \"posts\" SET \"updated_at\"=$1"));
  EXPECT_EQ(events[3].sql, kSoftDelete);
  for (int i : {0, 1, 2, 3}) EXPECT_FALSE(events[i].error.empty()) << i;
}

}  // namespace
}  // namespace orm
