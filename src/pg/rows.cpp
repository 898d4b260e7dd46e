/*
 * Decodes result values sent in text or binary format and stores the rows of a result. Each Cell
 * decoder first refuses NULL, then branches on the column's format. Binary values are read
 * big-endian by type OID and exact size, and text values are parsed from the server's output form.
 * Any mismatch goes through CannotRead to a client error that names the column. Rows keeps every
 * value of every row in one string with one Span per value, appended row by row under a byte
 * bound. It shares its column list through a shared_ptr that falls back to one static empty list.
 */
#include "pg/rows.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/ascii.h"
#include "base/check.h"
#include "pg/client_error.h"
#include "pg/wire/time_codec.h"

namespace pg {
namespace {

// Folds the bytes most significant first, so bytes 0x01 0x02 give 0x0102. Past eight bytes the
// earliest ones shift out; callers use the result only when the size matches the type.
uint64_t ReadBigEndian(std::string_view raw) {
  uint64_t v = 0;
  for (char c : raw) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

// NULL gets a message of its own. Otherwise the message names the column's type OID and its
// format, where 1 means binary.
std::unexpected<base::Error> CannotRead(const Cell& cell, std::string_view as) {
  if (cell.is_null()) {
    return std::unexpected(ClientError(
        fmt::format("cannot read NULL of column \"{}\" as {}", cell.column().name, as)));
  }
  return std::unexpected(ClientError(
      fmt::format("cannot read column \"{}\" (type {}, {} format) as {}", cell.column().name,
                  cell.column().type_oid, cell.column().format == 1 ? "binary" : "text", as)));
}

// Binary integers of the integer types, by their size: int2, int4 and int8 are signed; oid, xid
// and cid are unsigned 32-bit.
std::optional<int64_t> BinaryInteger(uint32_t type, std::string_view raw) {
  uint64_t v = ReadBigEndian(raw);
  switch (type) {
    case oid::kInt2:
      if (raw.size() != 2) return std::nullopt;
      // The cast reinterprets the low 16 bits as two's complement, so bytes 0xff 0xfe give -2.
      return static_cast<int16_t>(v);
    case oid::kInt4:
      if (raw.size() != 4) return std::nullopt;
      return static_cast<int32_t>(v);
    case oid::kInt8:
      if (raw.size() != 8) return std::nullopt;
      return static_cast<int64_t>(v);
    case oid::kOid:
    case oid::kXid:
    case oid::kCid:
      if (raw.size() != 4) return std::nullopt;
      // Unsigned 32-bit types widen without a sign, so bytes ff ff ff ff give 4294967295 rather
      // than -1.
      return static_cast<int64_t>(v);
    default:
      return std::nullopt;
  }
}

template <typename T>
std::optional<T> ParseWhole(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes no leading white space or '+', and it reports out-of-range text as an error.
  // The end check refuses trailing characters, so "12x" fails.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// strtod rather than from_chars, which not every standard library offers for floating point; the
// process never changes its locale from "C".
std::optional<double> ParseDouble(std::string_view s) {
  // The empty string must be refused first: strtod would stop at its start, which is also its end,
  // and yield 0. A leading space is refused because strtod would skip it.
  if (s.empty() || s.front() == ' ') return std::nullopt;
  // The copy supplies the terminating NUL that strtod needs, which a string_view does not
  // guarantee.
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> BinaryFloat(uint32_t type, std::string_view raw) {
  if (type == oid::kFloat8 && raw.size() == 8) return std::bit_cast<double>(ReadBigEndian(raw));
  if (type == oid::kFloat4 && raw.size() == 4) {
    return std::bit_cast<float>(static_cast<uint32_t>(ReadBigEndian(raw)));
  }
  return std::nullopt;
}

std::string ShortestFloat(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // to_chars gives the shortest text that reads back as the same double, and it spells non-finite
  // values "inf"/"nan". Those are renamed to the server's spellings.
  if (s == "inf") return "Infinity";
  if (s == "-inf") return "-Infinity";
  if (s == "nan" || s == "-nan") return "NaN";
  return s;
}

// bytea's text output: "\x" and hex digits, or the older escape format.
std::optional<std::string> DecodeByteaText(std::string_view s) {
  std::string out;
  // In the hex form each byte is two digits, so "\x4a0f" gives bytes 0x4a 0x0f. An odd digit count
  // or a non-hex digit fails.
  if (s.starts_with("\\x")) {
    s.remove_prefix(2);
    if (s.size() % 2 != 0) return std::nullopt;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
      int hi = base::HexDigitValue(s[i]), lo = base::HexDigitValue(s[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
  }
  // In the escape form a doubled backslash is one backslash. A backslash with three octal digits,
  // the first 0 to 3 so at most 255, is that byte: "\101" gives 'A'. Any other backslash fails.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else if (i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
               s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

const std::shared_ptr<const std::vector<Column>>& EmptyColumns() {
  // Built once and never freed, so the returned reference stays valid for the life of the process.
  // Every Rows without columns shares it.
  static const auto* empty =
      new std::shared_ptr<const std::vector<Column>>(std::make_shared<std::vector<Column>>());
  return *empty;
}

}  // namespace

std::optional<int64_t> Column::Length() const {
  switch (type_oid) {
    case oid::kText:
    case oid::kBytea:
      return std::numeric_limits<int64_t>::max();
    case oid::kVarchar:
      // The modifier is the declared length plus 4, so 24 gives 20. Below 4, as with the
      // undeclared -1, there is no length.
      if (type_modifier >= 4) return type_modifier - 4;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<std::pair<int64_t, int64_t>> Column::PrecisionScale() const {
  if (type_oid != oid::kNumeric || type_modifier < 4) return std::nullopt;
  // After the 4 is removed, precision is the high 16 bits and scale the low 16. A modifier of
  // 655366 leaves 655362, which gives precision 10 and scale 2.
  int32_t m = type_modifier - 4;
  return std::pair<int64_t, int64_t>((m >> 16) & 0xffff, m & 0xffff);
}

int64_t CommandTag::RowsAffected() const {
  std::string_view tag = text;
  // The count is the text after the last space and the command is the text before the first.
  // "INSERT 0 1" gives INSERT and 1. A tag with no space, such as "BEGIN", gives 0, as does an
  // unparsable count.
  size_t space = tag.rfind(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view command = tag.substr(0, tag.find(' '));
  static constexpr std::string_view kCounted[] = {"INSERT", "UPDATE", "DELETE", "SELECT",
                                                  "MERGE",  "MOVE",   "FETCH",  "COPY"};
  bool counted = false;
  for (std::string_view c : kCounted) counted = counted || c == command;
  if (!counted) return 0;
  return ParseWhole<int64_t>(tag.substr(space + 1)).value_or(0);
}

bool Cell::TextIsRaw() const {
  if (!raw_) return false;
  // Every text-format value is raw. In binary format only the text-like types are raw, since their
  // binary form is their bytes.
  if (column_.format == 0) return true;
  const uint32_t type = column_.type_oid;
  return type == oid::kText || type == oid::kVarchar || type == oid::kBpchar ||
         type == oid::kName || type == oid::kChar || type == oid::kUnknown;
}

base::Status Cell::TextInto(std::string& out) const {
  // The common case needs no temporary.
  if (TextIsRaw()) {
    out.assign(*raw_);
    return {};
  }
  POSTS_TRY_ASSIGN(out, Text());
  return {};
}

base::Result<std::string> Cell::Text() const {
  if (is_null()) return CannotRead(*this, "text");
  std::string_view raw = *raw_;
  if (column_.format == 0) return std::string(raw);
  uint32_t type = column_.type_oid;
  // A binary bool is one byte, where nonzero means true. It is rendered as the server's "t" or
  // "f".
  if (type == oid::kBool && raw.size() == 1) return std::string(raw[0] != 0 ? "t" : "f");
  if (auto i = BinaryInteger(type, raw)) return std::to_string(*i);
  if (auto f = BinaryFloat(type, raw)) return ShortestFloat(*f);
  if (type == oid::kBytea) {
    std::string out = "\\x";
    // Binary bytea is rendered in the hex output form, with two lower-case digits per byte.
    for (char c : raw) fmt::format_to(std::back_inserter(out), "{:02x}", static_cast<uint8_t>(c));
    return out;
  }
  if (TextIsRaw()) return std::string(raw);  // binary text-like values are their bytes
  return CannotRead(*this, "text");
}

base::Result<int64_t> Cell::Int64() const {
  if (is_null()) return CannotRead(*this, "an integer");
  if (column_.format == 1) {
    if (auto i = BinaryInteger(column_.type_oid, *raw_)) return *i;
    return CannotRead(*this, "an integer");
  }
  // Text is parsed whole: "42" passes, while "42.0" or " 42" fails.
  if (auto i = ParseWhole<int64_t>(*raw_)) return *i;
  return CannotRead(*this, "an integer");
}

base::Result<uint64_t> Cell::Uint64() const {
  // Text goes straight to unsigned parsing, so values above INT64_MAX still read. NULL and binary
  // values go through Int64, and negatives are then refused.
  if (!is_null() && column_.format == 0) {
    if (auto u = ParseWhole<uint64_t>(*raw_)) return *u;
    return CannotRead(*this, "an unsigned integer");
  }
  POSTS_TRY_ASSIGN(int64_t i, Int64());
  if (i < 0) return CannotRead(*this, "an unsigned integer");
  return static_cast<uint64_t>(i);
}

base::Result<double> Cell::Float64() const {
  if (is_null()) return CannotRead(*this, "a float");
  std::string_view raw = *raw_;
  if (column_.format == 1) {
    if (auto f = BinaryFloat(column_.type_oid, raw)) return *f;
    // Binary integers are accepted too. int8 values beyond 2^53 are rounded by the conversion to
    // double.
    if (auto i = BinaryInteger(column_.type_oid, raw)) return static_cast<double>(*i);
    return CannotRead(*this, "a float");
  }
  if (raw == "Infinity") return std::numeric_limits<double>::infinity();
  if (raw == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (raw == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (auto f = ParseDouble(raw)) return *f;
  return CannotRead(*this, "a float");
}

base::Result<bool> Cell::Bool() const {
  if (is_null()) return CannotRead(*this, "a boolean");
  std::string_view raw = *raw_;
  if (column_.format == 1) {
    if (column_.type_oid == oid::kBool && raw.size() == 1) return raw[0] != 0;
    return CannotRead(*this, "a boolean");
  }
  // Only "t", "f", "true" and "false" are accepted, with case significant. Anything else, such as
  // "1", fails.
  if (raw == "t" || raw == "true") return true;
  if (raw == "f" || raw == "false") return false;
  return CannotRead(*this, "a boolean");
}

base::Result<base::Instant> Cell::Instant() const {
  if (is_null()) return CannotRead(*this, "an instant");
  std::string_view raw = *raw_;
  std::optional<base::Instant> t;
  // Only the three time types decode. Any other type leaves t empty and fails.
  switch (column_.type_oid) {
    case oid::kTimestamptz:
      t = column_.format == 1 ? DecodeTimestamptzBinary(raw) : DecodeTimestampText(raw, true);
      break;
    case oid::kTimestamp:
      t = column_.format == 1 ? DecodeTimestampBinary(raw) : DecodeTimestampText(raw, false);
      break;
    case oid::kDate:
      t = column_.format == 1 ? DecodeDateBinary(raw) : DecodeDateText(raw);
      break;
    default:
      break;
  }
  if (!t) return CannotRead(*this, "an instant");
  return *t;
}

base::Result<std::string> Cell::Bytes() const {
  // NULL and non-bytea columns take Text()'s path, so NULL fails there with the "text" message.
  if (is_null() || column_.type_oid != oid::kBytea) return Text();
  if (column_.format == 1) return std::string(*raw_);
  if (auto b = DecodeByteaText(*raw_)) return *std::move(b);
  return CannotRead(*this, "bytes");
}

std::optional<size_t> Rows::ColumnIndex(std::string_view name) const {
  for (size_t i = 0; i < columns_->size(); ++i) {
    // A linear scan, so the first column wins when names repeat.
    if ((*columns_)[i].name == name) return i;
  }
  return std::nullopt;
}

base::Status Rows::AppendRow(std::span<const std::optional<std::string_view>> values) {
  if (values.size() != columns_->size()) {
    return std::unexpected(ClientError(fmt::format(
        "row has {} values but the result has {} columns", values.size(), columns_->size())));
  }
  std::size_t bytes = 0;
  for (const auto& v : values) bytes += v ? v->size() : 0;
  // Past the bound, this row and every later one are dropped: the kept rows stay a prefix.
  if (dropped_ > 0 || bytes > max_value_bytes_ - data_.size()) {
    ++dropped_;
    return {};
  }
  const std::size_t start = data_.size();
  // resize_and_overwrite grows the buffer without filling it. The lambda copies each value after
  // the old end, and the size it returns equals start + bytes.
  data_.resize_and_overwrite(start + bytes, [&](char* base, std::size_t) {
    std::size_t at = start;
    for (const auto& v : values) {
      if (!v) {
        // NULL takes no bytes; a length of -1 is what At reads as NULL.
        values_.push_back(Span{0, -1});
        continue;
      }
      values_.push_back(Span{at, static_cast<int64_t>(v->size())});
      std::memcpy(base + at, v->data(), v->size());
      at += v->size();
    }
    return at;
  });
  ++row_count_;
  return {};
}

Rows::Rows() : columns_(EmptyColumns()) {}

void Rows::SetColumns(std::vector<Column> columns) {
  SetColumns(std::make_shared<const std::vector<Column>>(std::move(columns)));
}

void Rows::SetColumns(std::shared_ptr<const std::vector<Column>> columns) {
  // A null pointer falls back to the shared empty list, so columns_ is never null. New columns
  // also drop every row and reset the dropped count.
  columns_ = columns ? std::move(columns) : EmptyColumns();
  data_.clear();
  values_.clear();
  row_count_ = 0;
  dropped_ = 0;
}

void Rows::Clear() {
  // The command tag is cleared here, which SetColumns leaves as it is.
  columns_ = EmptyColumns();
  data_.clear();
  values_.clear();
  row_count_ = 0;
  tag_.text.clear();
}

}  // namespace pg
