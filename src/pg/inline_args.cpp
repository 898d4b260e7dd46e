/*
 * Writes argument values into SQL text as literals for the simple query protocol. InlineArguments
 * first renders every argument through Renderer, which quotes text with QuoteLiteral. It then
 * scans the statement once, using the Skip helpers to copy string constants, quoted identifiers,
 * dollar-quoted strings and comments unchanged, and replaces each $n outside them with the
 * rendered text of argument n. The standard_conforming_strings flag decides both how literals are
 * written and whether backslashes escape inside plain quotes during the scan.
 */
#include "pg/inline_args.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "pg/client_error.h"
#include "pg/wire/time_codec.h"

namespace pg {
namespace {

// Bytes 0x80 and above count as identifier characters, so any multi-byte UTF-8 letter starts or
// continues a name.
bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
// '$' continues an identifier, so "a$1" is one name and not a placeholder.
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '$'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Negative numbers are wrapped in parentheses, so that a minus sign before the placeholder can
// never form a "--" comment with them.
std::string Number(std::string text) {
  // Example: -5 becomes "(-5)", so "x-$1" gives "x-(-5)" instead of "x--5".
  if (!text.empty() && text[0] == '-') return "(" + text + ")";
  return text;
}

struct Renderer {
  // The server's standard_conforming_strings, passed on to every QuoteLiteral call.
  bool scs;

  base::Result<std::string> operator()(Null) { return std::string("NULL"); }
  base::Result<std::string> operator()(bool b) { return std::string(b ? "true" : "false"); }
  base::Result<std::string> operator()(int64_t v) { return Number(std::to_string(v)); }
  base::Result<std::string> operator()(uint64_t v) { return std::to_string(v); }
  base::Result<std::string> operator()(double d) {
    if (std::isnan(d)) return std::string("'NaN'::float8");
    if (std::isinf(d)) return std::string(d > 0 ? "'Infinity'::float8" : "'-Infinity'::float8");
    char buf[64];
    // to_chars writes the shortest text that reads back as the same double, e.g. 0.1 as "0.1"; 64
    // bytes hold any such form.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return Number(std::string(buf, r.ptr));
  }
  base::Result<std::string> operator()(const std::string& s) { return QuoteLiteral(s, scs); }
  base::Result<std::string> operator()(const Bytes& b) {
    // bytea hex form: bytes 0x0a 0xff give '\x0aff'::bytea, or E'\\x0aff'::bytea when QuoteLiteral
    // doubles the backslash.
    std::string hex = "\\x";
    hex.reserve(2 + 2 * b.data.size());
    for (char c : b.data)
      fmt::format_to(std::back_inserter(hex), "{:02x}", static_cast<uint8_t>(c));
    POSTS_TRY_ASSIGN(std::string quoted, QuoteLiteral(hex, scs));
    return quoted + "::bytea";
  }
  base::Result<std::string> operator()(const base::Instant& t) {
    POSTS_TRY_ASSIGN(std::string quoted, QuoteLiteral(FormatTimestamptz(t), scs));
    return quoted + "::timestamptz";
  }
};

// The end of the quoted part that starts at `i` (a quote character), or npos when unterminated.
// `backslashes`: backslash escapes the next character (E'' strings, or '' without
// standard_conforming_strings).
size_t SkipQuoted(std::string_view sql, size_t i, char quote, bool backslashes) {
  // A backslash skips the character after it, and a doubled quote stays inside the constant, so
  // 'it''s' ends only after its last quote.
  for (size_t j = i + 1; j < sql.size(); ++j) {
    if (backslashes && sql[j] == '\\') {
      ++j;
    } else if (sql[j] == quote) {
      if (j + 1 < sql.size() && sql[j + 1] == quote) {
        ++j;
      } else {
        return j + 1;
      }
    }
  }
  return std::string_view::npos;
}

// The tag of a dollar quote starting at `i` ("$$" or "$tag$"), or npos when `i` starts none.
size_t DollarTagEnd(std::string_view sql, size_t i) {
  size_t j = i + 1;
  // "$$" has an empty tag; any other tag must start like an identifier, so "$1" never begins a
  // dollar quote.
  if (j < sql.size() && sql[j] == '$') return j + 1;
  if (j >= sql.size() || !IsIdentStart(sql[j])) return std::string_view::npos;
  while (j < sql.size() && IsIdentChar(sql[j]) && sql[j] != '$') ++j;
  if (j < sql.size() && sql[j] == '$') return j + 1;
  return std::string_view::npos;
}

size_t SkipBlockComment(std::string_view sql, size_t i) {
  int depth = 0;
  for (size_t j = i; j + 1 < sql.size(); ++j) {
    if (sql[j] == '/' && sql[j + 1] == '*') {
      ++depth;
      ++j;
    } else if (sql[j] == '*' && sql[j + 1] == '/') {
      ++j;
      if (--depth == 0) return j + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

base::Result<std::string> QuoteLiteral(std::string_view text, bool standard_conforming_strings) {
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(
        ClientError("cannot write text containing a zero byte into a simple-protocol query"));
  }
  std::string out;
  // Three extra bytes cover the optional E prefix and the two quotes; doubled characters may grow
  // the string further.
  out.reserve(text.size() + 3);
  if (!standard_conforming_strings) out.push_back('E');
  out.push_back('\'');
  for (char c : text) {
    // Example: it's gives 'it''s'; with standard_conforming_strings off, a\b gives E'a\\b'.
    if (c == '\'') out.push_back('\'');
    if (c == '\\' && !standard_conforming_strings) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

base::Result<std::string> InlineArguments(std::string_view sql, std::span<const Value> args,
                                          bool standard_conforming_strings) {
  // Every argument is rendered before the scan, so a bad argument fails even when no placeholder
  // uses it, and a placeholder used twice reuses the same text.
  std::vector<std::string> rendered;
  rendered.reserve(args.size());
  for (const Value& arg : args) {
    POSTS_TRY_ASSIGN(std::string text, std::visit(Renderer{standard_conforming_strings}, arg));
    rendered.push_back(std::move(text));
  }
  std::string out;
  out.reserve(sql.size() + 16 * args.size());
  // The highest placeholder number seen, compared with the argument count at the end.
  size_t highest = 0;
  size_t i = 0;
  // Copies sql from i up to end unchanged and moves i there. An npos end is clamped to the text's
  // size, so an unterminated constant or comment is copied to the end with no placeholder
  // replaced.
  auto copy_to = [&](size_t end) {
    end = std::min(end, sql.size());
    out.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < sql.size()) {
    char c = sql[i];
    char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    // A '$' right after an identifier character belongs to that name, and a quote after E may be
    // an escape-string prefix.
    bool after_ident = i > 0 && IsIdentChar(sql[i - 1]);
    if (c == '\'') {
      // An E'' string has backslash escapes; so has a plain one when the server says so.
      bool escape_string = after_ident && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                           (i < 2 || !IsIdentChar(sql[i - 2]));
      copy_to(SkipQuoted(sql, i, '\'', escape_string || !standard_conforming_strings));
    } else if (c == '"') {
      copy_to(SkipQuoted(sql, i, '"', false));
    } else if (c == '-' && next == '-') {
      // A line comment runs to the next newline, which the last branch copies on the next pass;
      // with no newline it runs to the end.
      copy_to(sql.find('\n', i));
    } else if (c == '/' && next == '*') {
      copy_to(SkipBlockComment(sql, i));
    } else if (c == '$' && !after_ident && IsDigit(next)) {
      size_t j = i + 1;
      while (j < sql.size() && IsDigit(sql[j])) ++j;
      size_t n = 0;
      // from_chars fails only when the digits overflow size_t, reported as 0. Example: "$3" with
      // two arguments fails with "expected 3 arguments, got 2".
      auto [end, ec] = std::from_chars(sql.data() + i + 1, sql.data() + j, n);
      if (ec != std::errc() || n == 0 || n > args.size()) {
        return std::unexpected(ClientError(
            fmt::format("expected {} arguments, got {}", ec == std::errc() ? n : 0, args.size())));
      }
      highest = std::max(highest, n);
      // Placeholders are numbered from 1.
      out.append(rendered[n - 1]);
      i = j;
    } else if (c == '$' && !after_ident && DollarTagEnd(sql, i) != std::string_view::npos) {
      // The closing delimiter must be the exact same tag, so "$a$ $b$ $a$" is one string
      // containing "$b$".
      size_t tag_end = DollarTagEnd(sql, i);
      std::string_view tag = sql.substr(i, tag_end - i);
      size_t close = sql.find(tag, tag_end);
      // The whole dollar-quoted string, closing tag included, is copied; an unclosed one runs to
      // the end.
      copy_to(close == std::string_view::npos ? close : close + tag.size());
    } else {
      out.push_back(c);
      ++i;
    }
  }
  // Only the highest number is compared with the count: "$1 + $2" with three arguments fails with
  // "expected 2 arguments, got 3".
  if (highest != args.size()) {
    return std::unexpected(
        ClientError(fmt::format("expected {} arguments, got {}", highest, args.size())));
  }
  return out;
}

}  // namespace pg
