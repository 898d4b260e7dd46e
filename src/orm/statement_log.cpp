/*
 * Renders database statements with their arguments written inline, and writes the statement log's
 * entries. WriteStatement replaces each in-range $n placeholder through AppendValue, whose visitor
 * picks a rendering for each pg::Value alternative and escapes text so that no value can break an
 * entry's line. StatementLog's Error, Warn and Info are gated on the configured level. Both Trace
 * overloads funnel into TraceAt, which picks at most one entry per operation (error, then slow,
 * then info) and only then builds the statement text and location. Every entry goes out through
 * WriteEntry as one timestamped write.
 */
#include "orm/statement_log.h"

#include <fmt/format.h>

#include <charconv>

#include "base/escape.h"
#include "base/log.h"
#include "base/utf8.h"

namespace orm {
namespace {

// Terminal colour sequences placed around the parts of each entry; kReset ends each coloured span.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kBlueBold = "\x1b[34;1m";
constexpr std::string_view kRedBold = "\x1b[31;1m";
constexpr std::string_view kMagentaBold = "\x1b[35;1m";

// Single quotes inside are preceded by a backslash; control characters are escaped, so a value
// cannot end the entry's line or write escape sequences of its own.
void AppendQuotedText(std::string& out, std::string_view text) {
  out.push_back('\'');
  // Each single quote splits the text: the part before it is escaped, then a backslash and the
  // quote follow, so it's becomes 'it\'s'.
  for (size_t quote; (quote = text.find('\'')) != std::string_view::npos;) {
    base::AppendLogText(out, text.substr(0, quote));
    out += "\\'";
    text.remove_prefix(quote + 1);
  }
  base::AppendLogText(out, text);
  out.push_back('\'');
}

bool IsPrintable(std::string_view s) {
  while (!s.empty()) {
    auto [rune, size] = base::DecodeUtf8(s);
    // Invalid UTF-8 decodes as the error rune with width 1; a real U+FFFD decodes wider and
    // passes.
    if (rune == base::kRuneError && size == 1) return false;
    // C0 controls, DEL and C1 controls make the bytes non-printable, so a value holding a tab is
    // shown as '<binary>'.
    if (rune < 0x20 || rune == 0x7f || (rune >= 0x80 && rune < 0xa0)) return false;
    s.remove_prefix(size);
  }
  return true;
}

void AppendInstant(std::string& out, const base::Instant& t) {
  if (t.IsZero()) {
    out += "'0000-00-00 00:00:00'";
    return;
  }
  base::CivilTime c = base::ToCivil(t);
  fmt::format_to(std::back_inserter(out), "'{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month,
                 c.day, c.hour, c.minute, c.second);
  // Only milliseconds are shown, with trailing zeros dropped: 120,000,000 ns gives "120", trimmed
  // to ".12". Under 1 ms nothing is appended, and because millis is non-zero here, trimming always
  // stops at a non-zero digit.
  int millis = t.nanos / 1'000'000;
  if (millis != 0) {
    std::string frac = fmt::format("{:03}", millis);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out.push_back('\'');
}

void AppendValue(std::string& out, const pg::Value& v) {
  struct Visitor {
    std::string& out;
    void operator()(pg::Null) { out += "NULL"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) { out += std::to_string(i); }
    void operator()(std::uint64_t u) { out += std::to_string(u); }
    void operator()(double d) {
      // Fixed notation writes every integer digit, for example 1e20 as 21 digits; 400 bytes hold
      // the largest double's 309 integer digits.
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      out.append(buf, r.ptr);
    }
    void operator()(const std::string& s) { AppendQuotedText(out, s); }
    void operator()(const pg::Bytes& b) {
      if (IsPrintable(b.data)) {
        AppendQuotedText(out, b.data);
      } else {
        out += "'<binary>'";
      }
    }
    void operator()(const base::Instant& t) { AppendInstant(out, t); }
  };
  std::visit(Visitor{out}, v);
}

// A statement as the producer wrote it (WriteStatement escapes its values), checked once more so
// that no producer can put a line break other than the statement's own into an entry.
std::string Displayed(std::string_view statement) {
  std::string out;
  out.reserve(statement.size());
  // keep_layout keeps the statement's own line feeds and tabs; every other control character is
  // escaped.
  base::AppendLogText(out, statement, /*keep_layout=*/true);
  return out;
}

}  // namespace

std::string Location(const std::source_location& where) {
  return fmt::format("{}:{}", where.file_name(), where.line());
}

std::string WriteStatement(std::string_view sql, std::span<const pg::Value> args) {
  std::string out;
  out.reserve(sql.size() + 16 * args.size());
  std::size_t copied = 0;  // sql[copied, i) is still to be written
  auto copy_sql = [&](std::size_t end) {
    // The statement's own line feeds and tabs (the migrator's catalogue query has them) are shown
    // as written; any other control character is escaped.
    base::AppendLogText(out, sql.substr(copied, end - copied), /*keep_layout=*/true);
    copied = end;
  };
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '$') {
      std::size_t j = i + 1;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9' && j - i <= 9) ++j;
      if (j > i + 1) {
        std::size_t n = 0;
        std::from_chars(sql.data() + i + 1, sql.data() + j, n);
        // Out-of-range numbers, $0 included, keep the placeholder as written: with two arguments
        // $3 stays "$3". With ten arguments, $10 reads as argument 10, not as $1 followed by 0.
        if (n >= 1 && n <= args.size()) {
          copy_sql(i);
          AppendValue(out, args[n - 1]);
          // Skips the consumed digits, so scanning resumes right after the placeholder.
          copied = j;
          i = j - 1;
        }
      }
    }
  }
  // Flushes the text after the last placeholder, or the whole statement when none matched.
  copy_sql(sql.size());
  return out;
}

void StatementLog::WriteEntry(std::string_view text) const {
  std::time_t now = options_.wall_clock();
  std::tm local{};
  localtime_r(&now, &local);
  std::string line =
      fmt::format("\r\n{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line += text;
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  base::WriteAll(options_.fd, line);  // one write(2): entries never interleave
}

void StatementLog::Error(std::string_view location, std::string_view message) const {
  // Levels are ordered kSilent < kError < kWarn < kInfo, so each message kind is written when the
  // configured level is at least its own.
  if (options_.level < LogLevel::kError) return;
  WriteEntry(fmt::format("{}{}\n{}{}[error] {}{}", kMagenta, location, kReset, kRed, kReset,
                         base::LogText(message)));
}

void StatementLog::Warn(std::string_view location, std::string_view message) const {
  if (options_.level < LogLevel::kWarn) return;
  WriteEntry(fmt::format("{}{}\n{}{}[warn] {}{}", kBlueBold, location, kReset, kMagenta, kReset,
                         base::LogText(message)));
}

void StatementLog::Info(std::string_view location, std::string_view message) const {
  if (options_.level < LogLevel::kInfo) return;
  WriteEntry(fmt::format("{}{}\n{}{}[info] {}{}", kGreen, location, kReset, kGreen, kReset,
                         base::LogText(message)));
}

void StatementLog::Trace(std::string_view location, std::chrono::steady_clock::time_point start,
                         const std::function<std::pair<std::string, std::int64_t>()>& statement,
                         const base::Error* error) const {
  // The lambda holds the view itself; it refers to the caller's text, which outlives this call.
  TraceAt([location] { return std::string(location); }, start, statement, error);
}

void StatementLog::Trace(const std::source_location& where,
                         std::chrono::steady_clock::time_point start,
                         const std::function<std::pair<std::string, std::int64_t>()>& statement,
                         const base::Error* error) const {
  // Location(where) is formatted only when TraceAt actually writes an entry.
  TraceAt([&where] { return Location(where); }, start, statement, error);
}

void StatementLog::TraceAt(const std::function<std::string()>& location,
                           std::chrono::steady_clock::time_point start,
                           const std::function<std::pair<std::string, std::int64_t>()>& statement,
                           const base::Error* error) const {
  if (options_.level <= LogLevel::kSilent) return;
  auto elapsed = options_.clock() - start;
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  auto rows_text = [](std::int64_t rows) {
    // A row count of -1 (unknown) is shown as "-".
    return rows == -1 ? std::string("-") : std::to_string(rows);
  };
  // An error takes precedence and is written at every level from kError up, so the slow and info
  // checks are never reached for a failed operation.
  if (error != nullptr && options_.level >= LogLevel::kError) {
    auto [sql, rows] = statement();
    WriteEntry(fmt::format("{}{} {}{}\n{}{}[{:.3f}ms] {}[rows:{}]{} {}", kRedBold, location(),
                           kMagentaBold, base::LogText(error->message()), kReset, kYellow, ms,
                           kBlueBold, rows_text(rows), kReset, Displayed(sql)));
    return;
  }
  // A zero slow_threshold turns slow entries off. Otherwise only an elapsed time strictly above it
  // counts as slow, for example 250 ms against the default 200 ms.
  bool slow = options_.slow_threshold.count() != 0 && elapsed > options_.slow_threshold;
  if (slow && options_.level >= LogLevel::kWarn) {
    auto [sql, rows] = statement();
    auto threshold =
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.slow_threshold).count();
    WriteEntry(fmt::format("{}{} {}SLOW SQL >= {}ms\n{}{}[{:.3f}ms] {}[rows:{}]{} {}{}", kGreen,
                           location(), kYellow, threshold, kReset, kRedBold, ms, kYellow,
                           rows_text(rows), kMagenta, Displayed(sql), kReset));
    return;
  }
  // Only at kInfo is every remaining operation logged; statement() runs inside each branch, so its
  // text is built only for entries that are written.
  if (options_.level == LogLevel::kInfo) {
    auto [sql, rows] = statement();
    WriteEntry(fmt::format("{}{}\n{}{}[{:.3f}ms] {}[rows:{}]{} {}", kGreen, location(), kReset,
                           kYellow, ms, kBlueBold, rows_text(rows), kReset, Displayed(sql)));
  }
}

}  // namespace orm
