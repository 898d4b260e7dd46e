// The result of one statement: its command tag, its result columns and its rows, read completely
// into one buffer. Values are decoded on demand from the format they travelled in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "base/error.h"
#include "base/time.h"

namespace pg {

// Type OIDs this client encodes or decodes.
namespace oid {
inline constexpr uint32_t kBool = 16;
inline constexpr uint32_t kBytea = 17;
inline constexpr uint32_t kChar = 18;
inline constexpr uint32_t kName = 19;
inline constexpr uint32_t kInt8 = 20;
inline constexpr uint32_t kInt2 = 21;
inline constexpr uint32_t kInt4 = 23;
inline constexpr uint32_t kText = 25;
inline constexpr uint32_t kOid = 26;
inline constexpr uint32_t kXid = 28;
inline constexpr uint32_t kCid = 29;
inline constexpr uint32_t kFloat4 = 700;
inline constexpr uint32_t kFloat8 = 701;
inline constexpr uint32_t kUnknown = 705;
inline constexpr uint32_t kBpchar = 1042;
inline constexpr uint32_t kVarchar = 1043;
inline constexpr uint32_t kDate = 1082;
inline constexpr uint32_t kTimestamp = 1114;
inline constexpr uint32_t kTimestamptz = 1184;
inline constexpr uint32_t kNumeric = 1700;
}  // namespace oid

// One result column as the server describes it (RowDescription).
struct Column {
  std::string name;
  uint32_t table_oid = 0;
  int16_t table_column = 0;
  uint32_t type_oid = 0;
  int16_t type_size = 0;
  int32_t type_modifier = -1;
  int16_t format = 0;  // 0 text, 1 binary: how this result's values travelled

  // The length the column's type declares: varchar(n)/char(n) give n, text and bytea are
  // unbounded (INT64_MAX); nullopt for every other type or an undeclared length.
  std::optional<int64_t> Length() const;
  // Precision and scale of a numeric(p,s) column; nullopt otherwise or when undeclared.
  std::optional<std::pair<int64_t, int64_t>> PrecisionScale() const;
};

// The command tag of a completed statement, such as "INSERT 0 1" or "UPDATE 3".
struct CommandTag {
  std::string text;
  // The row count the tag reports (its last number for INSERT, UPDATE, DELETE, SELECT, MERGE,
  // MOVE, FETCH, COPY); 0 for other tags.
  int64_t RowsAffected() const;
};

// One value of a row, borrowed from its Rows. Decoders accept the value in either format and fail
// with a client error (never a panic) when the column's type or bytes do not fit.
class Cell {
 public:
  Cell(const Column& column, std::optional<std::string_view> raw) : column_(column), raw_(raw) {}

  bool is_null() const { return !raw_.has_value(); }
  const Column& column() const { return column_; }
  // The bytes as they arrived; empty for NULL.
  std::string_view raw() const { return raw_.value_or(std::string_view()); }

  // Every decoder fails on NULL; check is_null() first where NULL is allowed.
  // Text of text-like columns as sent; other types in the server's text output form.
  base::Result<std::string> Text() const;
  // Whether Text() is the value's bytes as they arrived (text-like types, and every type sent as
  // text); false for NULL.
  bool TextIsRaw() const;
  // Text() into `out`, reusing its storage; `out` is unspecified on failure.
  base::Status TextInto(std::string& out) const;
  // int2, int4, int8, oid, xid, cid, and numeric text without a fraction.
  base::Result<int64_t> Int64() const;
  // As Int64, refusing negative values.
  base::Result<uint64_t> Uint64() const;
  base::Result<double> Float64() const;
  base::Result<bool> Bool() const;
  // timestamptz (into the process's local zone, microsecond precision), timestamp (its wall
  // clock read as UTC) and date.
  base::Result<base::Instant> Instant() const;
  // bytea as its bytes; other types as Text().
  base::Result<std::string> Bytes() const;

 private:
  const Column& column_;
  std::optional<std::string_view> raw_;
};

class Rows {
 public:
  Rows();

  const std::vector<Column>& columns() const { return *columns_; }
  // The index of the first column named `name`, or nullopt.
  std::optional<size_t> ColumnIndex(std::string_view name) const;

  size_t size() const { return row_count_; }
  bool empty() const { return row_count_ == 0; }
  // Value `column` of row `row`; both must be in range.
  Cell At(size_t row, size_t column) const {
    POSTS_DCHECK(row < row_count_ && column < columns_->size());
    const Span& span = values_[row * columns_->size() + column];
    if (span.length < 0) return Cell((*columns_)[column], std::nullopt);
    return Cell((*columns_)[column],
                std::string_view(data_.data() + span.offset, static_cast<size_t>(span.length)));
  }

  const CommandTag& command_tag() const { return tag_; }

  // Building, for the statement runner. Columns may be shared with a statement cache.
  void SetColumns(std::vector<Column> columns);
  void SetColumns(std::shared_ptr<const std::vector<Column>> columns);
  // Appends a row of decoded values (nullopt: NULL); fails when their count does not match the
  // columns.
  base::Status AppendRow(std::span<const std::optional<std::string_view>> values);
  void SetCommandTag(std::string_view tag) { tag_.text.assign(tag); }
  // Clears the result; the limit below stays.
  void Clear();

  // A bound on the bytes of values kept: the row that would pass it and every row after it are
  // counted and dropped (the statement's rows are still read to the end, so the connection stays
  // usable). Unlimited by default.
  void set_max_value_bytes(std::size_t bytes) { max_value_bytes_ = bytes; }
  // Rows dropped for that bound since the last Clear.
  std::size_t dropped() const { return dropped_; }

 private:
  struct Span {
    size_t offset;
    int64_t length;  // -1: NULL
  };

  std::shared_ptr<const std::vector<Column>> columns_;
  std::string data_;          // every value's bytes, one after the other
  std::vector<Span> values_;  // row_count_ * columns_.size() entries, row by row
  size_t row_count_ = 0;
  size_t dropped_ = 0;
  size_t max_value_bytes_ = static_cast<size_t>(-1);
  CommandTag tag_;
};

}  // namespace pg
