// The statement log: failed and slow database operations and the ORM's own messages, written to
// standard output in a coloured, framed layout that names the application code behind each entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "pg/value.h"

namespace orm {

enum class LogLevel { kSilent = 1, kError = 2, kWarn = 3, kInfo = 4 };

// "file:line" of the application code that started an operation.
std::string Location(const std::source_location& where);

// The statement text with every "$n" (1 <= n <= args.size()) replaced by the rendering of argument
// n, scanned once left to right: NULL, true/false, decimal integers, shortest decimal floats, text
// in single quotes with quotes backslash-escaped, bytes as text when printable else '<binary>',
// instants as 'YYYY-MM-DD hh:mm:ss[.mmm]' in their own zone ('0000-00-00 00:00:00' for zero).
// Control characters are escaped (base/escape.h): in values all of them, in the statement text
// all but its own line feeds and tabs, so no argument can start a line of its own.
std::string WriteStatement(std::string_view sql, std::span<const pg::Value> args);

class StatementLog {
 public:
  struct Options {
    int fd = 1;  // standard output
    LogLevel level = LogLevel::kWarn;
    std::chrono::nanoseconds slow_threshold = std::chrono::milliseconds(200);
    // Clocks, replaceable in tests: the wall clock for the line stamp (local time) and the
    // monotonic clock for elapsed times.
    std::function<std::time_t()> wall_clock = [] { return std::time(nullptr); };
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
      return std::chrono::steady_clock::now();
    };
  };

  StatementLog() : StatementLog(Options{}) {}
  explicit StatementLog(Options options) : options_(std::move(options)) {}

  // Message entries at their levels; `message` is already formatted. Its control characters are
  // escaped (base/escape.h).
  void Error(std::string_view location, std::string_view message) const;
  void Warn(std::string_view location, std::string_view message) const;
  void Info(std::string_view location, std::string_view message) const;

  std::chrono::steady_clock::time_point Now() const { return options_.clock(); }

  // Called once after each operation. `statement` is called only when an entry will be written
  // and returns the written-out statement and the affected-row count (-1: unknown). Control
  // characters of the error's text, and any but line feed and tab in the statement, are escaped.
  // Thread-safe: each entry is one write.
  void Trace(std::string_view location, std::chrono::steady_clock::time_point start,
             const std::function<std::pair<std::string, std::int64_t>()>& statement,
             const base::Error* error) const;
  // The same, with the location written out only when an entry is written.
  void Trace(const std::source_location& where, std::chrono::steady_clock::time_point start,
             const std::function<std::pair<std::string, std::int64_t>()>& statement,
             const base::Error* error) const;

 private:
  void TraceAt(const std::function<std::string()>& location,
               std::chrono::steady_clock::time_point start,
               const std::function<std::pair<std::string, std::int64_t>()>& statement,
               const base::Error* error) const;
  void WriteEntry(std::string_view text) const;

  Options options_;
};

}  // namespace orm
