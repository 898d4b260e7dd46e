// The post store: the five operations through which the handlers read and write posts in the
// table "posts", each one statement (writes inside begin/commit or rollback), with its errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/post.h"
#include "pg/rows.h"

namespace orm {

class DB;

// Error kinds of the store beyond the server's and the client's own.
inline constexpr base::ErrorKind kRecordNotFoundKind = "RecordNotFound";
inline constexpr base::ErrorKind kMissingConditionKind = "MissingCondition";
inline constexpr base::ErrorKind kListTooLargeKind = "ListTooLarge";

// "record not found": a lookup whose select succeeded found no live row.
base::Error RecordNotFound();
// "WHERE conditions required": an update of a post that has no ID.
base::Error MissingCondition();
// "the list of posts is too large": the titles and bodies of a list passed the caller's bound.
base::Error ListTooLarge();

// What a list holds. The default is every live post in the server's order; a page (`after` or
// `limit` given) holds the live posts whose id is above `after`, in id order, at most `limit`.
struct ListOptions {
  std::optional<std::uint64_t> after;
  std::optional<std::size_t> limit;
  // ListTooLarge, with `posts` left as on entry, once the values of the rows read (ids, instants,
  // titles and bodies as the server sends them) pass this many bytes: a list that cannot be
  // answered is neither kept in memory nor converted. Each post's JSON holds more than its
  // values, so a list whose JSON fits this many bytes always passes.
  std::size_t max_value_bytes = std::numeric_limits<std::size_t>::max();

  bool paged() const { return after.has_value() || limit.has_value(); }
};

// Every operation sends its statements through `db` and traces them at `caller` (the handler's
// line). Data values always travel as parameters; the id text is compared with the key only
// through a parameter. Soft-deleted rows are never read, changed or deleted again. Thread-safe
// as `db` is; no deadline applies.

// Stores a post whose header is empty: in one transaction reads the clock once, inserts title and
// body with both times set to it (microseconds on the wire; the post keeps nanoseconds) and fills
// ID, CreatedAt and UpdatedAt.
base::Status InsertPost(DB& db, models::Post& post,
                        std::source_location caller = std::source_location::current());

// Replaces `posts` with every live post, in the server's order; empty when there is none. Left
// as it was on entry when the select fails.
base::Status ListPosts(DB& db, std::vector<models::Post>& posts,
                       std::source_location caller = std::source_location::current());
// ListPosts as `options` say. Without a page it sends the very statement ListPosts sends.
base::Status ListPosts(DB& db, const ListOptions& options, std::vector<models::Post>& posts,
                       std::source_location caller = std::source_location::current());

// A list read in place: `posts` view the titles and bodies in `rows` (or, for a column whose text
// is a conversion, in `spill`). Neither copied nor moved, so that the views stay valid.
struct PostList {
  PostList() = default;
  PostList(const PostList&) = delete;
  PostList& operator=(const PostList&) = delete;

  pg::Rows rows;
  std::deque<std::string> spill;
  std::vector<models::PostView> posts;
};

// ListPosts into a PostList: the same statement and outcomes, without copying any text. On
// failure `list` holds no posts.
base::Status ListPosts(DB& db, const ListOptions& options, PostList& list,
                       std::source_location caller = std::source_location::current());

// Fills `post` with the live post whose id the server reads from `id` (any text; one that is not
// a bigint fails with the server's error). RecordNotFound when there is none; `post` stays as it
// was on entry on every failure.
base::Status FindPostByID(DB& db, std::string_view id, models::Post& post,
                          std::source_location caller = std::source_location::current());

// Updates a post that FindPostByID filled: in one transaction sets updated_at to the clock, and
// title and body where the new texts are not empty, storing each value into `post` as well.
// MissingCondition (after "rollback", with nothing sent) when post.ID is 0. Succeeds also when the
// row has been deleted meanwhile (no row changes).
base::Status UpdatePostFields(DB& db, models::Post& post, std::string_view title,
                              std::string_view body,
                              std::source_location caller = std::source_location::current());

// Marks the live post with that id as deleted, in one transaction; succeeds also when no live post
// has it. Rows are never removed.
base::Status SoftDeletePost(DB& db, std::string_view id,
                            std::source_location caller = std::source_location::current());

}  // namespace orm
