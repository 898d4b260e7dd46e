#include "orm/posts/post_store.h"

#include <fmt/format.h>

#include <array>
#include <deque>
#include <string>
#include <utility>

#include "base/time.h"
#include "orm/db.h"
#include "pg/client_error.h"
#include "pg/rows.h"

namespace orm {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO \"posts\" (\"created_at\",\"updated_at\",\"deleted_at\",\"title\",\"body\") "
    "VALUES ($1,$2,$3,$4,$5) RETURNING \"id\"";
constexpr std::string_view kListLive =
    "SELECT * FROM \"posts\" WHERE \"posts\".\"deleted_at\" IS NULL";
// A page: the key is the cursor, so the order is the key's.
constexpr std::string_view kListLiveAfter =
    "SELECT * FROM \"posts\" WHERE \"posts\".\"deleted_at\" IS NULL AND \"posts\".\"id\" > $1 "
    "ORDER BY \"posts\".\"id\" LIMIT $2";
constexpr std::string_view kFindLive =
    "SELECT * FROM \"posts\" WHERE \"posts\".\"id\" = $1 AND \"posts\".\"deleted_at\" IS NULL "
    "ORDER BY \"posts\".\"id\" LIMIT 1";
constexpr std::string_view kSoftDelete =
    "UPDATE \"posts\" SET \"deleted_at\"=$1 WHERE \"posts\".\"id\" = $2 AND "
    "\"posts\".\"deleted_at\" IS NULL";
constexpr std::string_view kLiveFilter = " WHERE \"posts\".\"deleted_at\" IS NULL";

// The field a result column fills; columns the record does not name are read and discarded.
enum class Field { kNone, kID, kCreatedAt, kUpdatedAt, kDeletedAt, kTitle, kBody };

Field FieldOf(std::string_view column) {
  static constexpr std::array<std::pair<std::string_view, Field>, 6> kFields = {{
      {"id", Field::kID},
      {"created_at", Field::kCreatedAt},
      {"updated_at", Field::kUpdatedAt},
      {"deleted_at", Field::kDeletedAt},
      {"title", Field::kTitle},
      {"body", Field::kBody},
  }};
  for (const auto& [name, field] : kFields) {
    if (name == column) return field;
  }
  return Field::kNone;
}

// The last instant a row's cells decoded, with the bytes it came from: a post's instants are
// often one and the same (a post never updated), and the copy skips decoding and the zone.
struct LastInstant {
  const pg::Column* column = nullptr;
  std::string_view raw;
  base::Instant instant;
};

base::Result<base::Instant> ReadInstant(const pg::Cell& cell, LastInstant& last) {
  if (last.column != nullptr && last.raw == cell.raw() &&
      last.column->type_oid == cell.column().type_oid &&
      last.column->format == cell.column().format) {
    return last.instant;
  }
  POSTS_TRY_ASSIGN(base::Instant t, cell.Instant());
  last = LastInstant{&cell.column(), cell.raw(), t};
  return t;
}

// Title and body: copied into a post; viewed in place for a view, unless the column's text is a
// conversion (then it is kept in `spill`, whose strings never move).
base::Status ReadText(const pg::Cell& cell, std::string& target, std::deque<std::string>&) {
  return cell.TextInto(target);
}

base::Status ReadText(const pg::Cell& cell, std::string_view& target,
                      std::deque<std::string>& spill) {
  if (cell.TextIsRaw()) {
    target = cell.raw();
    return {};
  }
  POSTS_TRY_ASSIGN(std::string text, cell.Text());
  target = spill.emplace_back(std::move(text));
  return {};
}

// NULL reads as the zero value of the field: 0, the zero instant, an absent deletion time or
// empty text.
template <typename P>
base::Status ReadField(Field field, const pg::Cell& cell, P& post, LastInstant& last,
                       std::deque<std::string>& spill) {
  switch (field) {
    case Field::kNone:
      return {};
    case Field::kID:
      if (cell.is_null()) {
        post.ID = 0;
      } else {
        POSTS_TRY_ASSIGN(post.ID, cell.Uint64());
      }
      return {};
    case Field::kCreatedAt:
    case Field::kUpdatedAt: {
      base::Instant& target = field == Field::kCreatedAt ? post.CreatedAt : post.UpdatedAt;
      if (cell.is_null()) {
        target = base::Instant();
      } else {
        POSTS_TRY_ASSIGN(target, ReadInstant(cell, last));
      }
      return {};
    }
    case Field::kDeletedAt:
      if (cell.is_null()) {
        post.DeletedAt.reset();
      } else {
        POSTS_TRY_ASSIGN(post.DeletedAt, ReadInstant(cell, last));
      }
      return {};
    case Field::kTitle:
    case Field::kBody: {
      auto& target = field == Field::kTitle ? post.Title : post.Body;
      if (cell.is_null()) {
        target = {};
        return {};
      }
      return ReadText(cell, target, spill);
    }
  }
  return {};
}

// Reads every row of a SELECT * into posts (models::Post or models::PostView), matching columns to
// fields by name.
template <typename P>
base::Status ReadPosts(const pg::Rows& rows, std::vector<P>& posts,
                       std::deque<std::string>& spill) {
  std::vector<Field> fields;
  fields.reserve(rows.columns().size());
  for (const pg::Column& column : rows.columns()) fields.push_back(FieldOf(column.name));
  std::vector<P> read(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    LastInstant last;
    for (size_t c = 0; c < fields.size(); ++c) {
      POSTS_TRY(ReadField(fields[c], rows.At(r, c), read[r], last, spill));
    }
  }
  posts = std::move(read);
  return {};
}

// The list's statement, its rows kept within the bound: rows past it are read and dropped, so
// memory stays bounded however many posts there are.
base::Result<pg::Rows> QueryList(Operation& op, const ListOptions& options) {
  pg::Rows rows;
  if (!options.paged()) {
    POSTS_TRY_ASSIGN(rows, op.QueryBounded(std::string(kListLive), {}, options.max_value_bytes));
  } else {
    // One statement for every page: no limit is LIMIT NULL, which is none.
    pg::Value limit = pg::Null{};
    if (options.limit) limit = static_cast<std::uint64_t>(*options.limit);
    POSTS_TRY_ASSIGN(rows, op.QueryBounded(std::string(kListLiveAfter),
                                           {options.after.value_or(0), std::move(limit)},
                                           options.max_value_bytes));
  }
  if (rows.dropped() > 0) return std::unexpected(ListTooLarge());
  return rows;
}

}  // namespace

base::Error RecordNotFound() { return base::Error("record not found", kRecordNotFoundKind); }

base::Error MissingCondition() {
  return base::Error("WHERE conditions required", kMissingConditionKind);
}

base::Error ListTooLarge() {
  return base::Error("the list of posts is too large", kListTooLargeKind);
}

base::Status InsertPost(DB& db, models::Post& post, std::source_location caller) {
  return db.Write(
      [&](Operation& op) -> base::Status {
        const base::Instant now = base::Instant::Now();
        post.CreatedAt = now;
        post.UpdatedAt = now;
        POSTS_TRY_ASSIGN(pg::Rows rows, op.Query(std::string(kInsert),
                                                 {now, now, pg::Null{}, post.Title, post.Body}));
        if (rows.empty() || rows.columns().empty()) {
          return std::unexpected(pg::ClientError("insert returned no id"));
        }
        POSTS_TRY_ASSIGN(post.ID, rows.At(0, 0).Uint64());
        return {};
      },
      caller);
}

base::Status ListPosts(DB& db, std::vector<models::Post>& posts, std::source_location caller) {
  return ListPosts(db, ListOptions{}, posts, caller);
}

base::Status ListPosts(DB& db, const ListOptions& options, std::vector<models::Post>& posts,
                       std::source_location caller) {
  return db.Run(
      [&](Operation& op) -> base::Status {
        POSTS_TRY_ASSIGN(pg::Rows rows, QueryList(op, options));
        std::deque<std::string> unused;
        return ReadPosts(rows, posts, unused);
      },
      caller);
}

base::Status ListPosts(DB& db, const ListOptions& options, PostList& list,
                       std::source_location caller) {
  list.posts.clear();
  list.spill.clear();
  return db.Run(
      [&](Operation& op) -> base::Status {
        // Read where the views will point: nothing moves once they are made.
        POSTS_TRY_ASSIGN(list.rows, QueryList(op, options));
        return ReadPosts(list.rows, list.posts, list.spill);
      },
      caller);
}

base::Status FindPostByID(DB& db, std::string_view id, models::Post& post,
                          std::source_location caller) {
  return db.Run(
      [&](Operation& op) -> base::Status {
        POSTS_TRY_ASSIGN(pg::Rows rows, op.Query(std::string(kFindLive), {std::string(id)}));
        if (rows.empty()) return std::unexpected(RecordNotFound());
        std::vector<models::Post> found;
        std::deque<std::string> unused;
        POSTS_TRY(ReadPosts(rows, found, unused));
        post = std::move(found.front());
        return {};
      },
      caller);
}

base::Status UpdatePostFields(DB& db, models::Post& post, std::string_view title,
                              std::string_view body, std::source_location caller) {
  return db.Write(
      [&](Operation& op) -> base::Status {
        const base::Instant now = base::Instant::Now();
        // Assignments in column order; each value goes into the post as it is assigned.
        std::string sql = "UPDATE \"posts\" SET \"updated_at\"=$1";
        Args args{now};
        post.UpdatedAt = now;
        if (!title.empty()) {
          args.emplace_back(std::string(title));
          fmt::format_to(std::back_inserter(sql), ",\"title\"=${}", args.size());
          post.Title = title;
        }
        if (!body.empty()) {
          args.emplace_back(std::string(body));
          fmt::format_to(std::back_inserter(sql), ",\"body\"=${}", args.size());
          post.Body = body;
        }
        sql += kLiveFilter;
        if (post.ID == 0) {
          // The live filter alone would update every row: refused, nothing is sent.
          op.SetStatement(std::move(sql), std::move(args));
          return std::unexpected(MissingCondition());
        }
        args.emplace_back(post.ID);
        fmt::format_to(std::back_inserter(sql), " AND \"id\" = ${}", args.size());
        POSTS_TRY(op.Exec(std::move(sql), std::move(args)));
        return {};
      },
      caller);
}

base::Status SoftDeletePost(DB& db, std::string_view id, std::source_location caller) {
  return db.Write(
      [&](Operation& op) -> base::Status {
        const base::Instant now = base::Instant::Now();
        POSTS_TRY(op.Exec(std::string(kSoftDelete), {now, std::string(id)}));
        return {};
      },
      caller);
}

}  // namespace orm
