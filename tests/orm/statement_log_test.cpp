/*
 * Checks the statement log's exact output. Each test builds a StatementLog that writes to the
 * write end of a pipe and has fixed wall and steady clocks, makes Trace or Error calls, then reads
 * every byte back through Drain and compares. Trace takes a caller position, a start instant, a
 * callback yielding the statement text and a row count, and an optional error. The tests show that
 * the callback runs only when an entry is written. WriteStatement fills $n placeholders with
 * rendered arguments, and outside text in statements, reports and Error messages comes out
 * escaped.
 */
#include "orm/statement_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "base/time.h"

namespace orm {
namespace {

class StatementLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pinning the process to UTC, then calling base::ForgetLocalOffsets after tzset and before any
    // log is made, keeps the fixed wall clock printing the same timestamp on any host.
    setenv("TZ", "UTC", 1);
    tzset();
    base::ForgetLocalOffsets();
    // The pipe is how Drain reads back what each log wrote; if pipe fails, the test stops before
    // fds_ is used.
    ASSERT_EQ(pipe(fds_), 0);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  // The steady clock always reads `elapsed` past the clock's epoch. Tests pass kStart, which is
  // that epoch, as the start, so `elapsed` is exactly the reported duration: 1500us prints as
  // [1.500ms].
  StatementLog Make(std::chrono::microseconds elapsed) {
    StatementLog::Options o;
    o.fd = fds_[1];
    o.wall_clock = [] { return std::time_t{1700000000}; };  // 2023/11/14 22:13:20 UTC
    o.clock = [elapsed] { return std::chrono::steady_clock::time_point(elapsed); };
    return StatementLog(o);
  }
  // Closing the write end first is what lets read reach end of file instead of blocking, so call
  // this once, after all logging.
  std::string Drain() {
    close(fds_[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    fds_[1] = dup(fds_[0]);  // keep TearDown's close harmless
    return out;
  }
  int fds_[2];
};

// A callback for tests that don't care about the statement: fixed text with no placeholders and
// zero rows.
const auto kStatement = [] { return std::pair<std::string, std::int64_t>{"SELECT 1", 0}; };
// A default-constructed time_point is the clock's epoch, the origin that Make's clocks count from.
const std::chrono::steady_clock::time_point kStart{};

TEST_F(StatementLogTest, EntriesByteForByte) {
  base::Error not_found("record not found");
  Make(std::chrono::microseconds(1500))
      .Trace("/src/controllers/postsControllers.cpp:42", kStart, kStatement, &not_found);
  // With no error, this 250ms statement is still written, as a slow entry with its own layout and
  // colours.
  Make(std::chrono::milliseconds(250)).Trace("/x.cpp:7", kStart, kStatement, nullptr);
  Make(std::chrono::milliseconds(200)).Trace("/x.cpp:7", kStart, kStatement, nullptr);  // silent
  Make({}).Error("/src/initializers/database.cpp:20",
                 "failed to initialize database, got error boom");
  // Each entry starts with CRLF and the fixed timestamp, then the caller position. The error entry
  // then shows the error text, the duration with three decimals, the rows and the statement.
  EXPECT_EQ(Drain(),
            "\r\n2023/11/14 22:13:20 \x1b[31;1m/src/controllers/postsControllers.cpp:42 "
            "\x1b[35;1mrecord not found\n\x1b[0m\x1b[33m[1.500ms] \x1b[34;1m[rows:0]\x1b[0m "
            "SELECT 1\n"
            "\r\n2023/11/14 22:13:20 \x1b[32m/x.cpp:7 \x1b[33mSLOW SQL >= 200ms\n\x1b[0m"
            "\x1b[31;1m[250.000ms] \x1b[33m[rows:0]\x1b[35m SELECT 1\x1b[0m\n"
            "\r\n2023/11/14 22:13:20 \x1b[35m/src/initializers/database.cpp:20\n\x1b[0m"
            "\x1b[31m[error] \x1b[0mfailed to initialize database, got error boom\n");
}

TEST_F(StatementLogTest, StatementBuiltOnlyWhenWritten) {
  int calls = 0;
  // 3ms with no error gives no entry, so the statement callback must never run.
  Make(std::chrono::milliseconds(3))
      .Trace(
          "/x.cpp:1", kStart,
          [&] {
            ++calls;
            return std::pair<std::string, std::int64_t>{"", -1};
          },
          nullptr);
  EXPECT_EQ(calls, 0);
  base::Error e("x");
  // An error forces an entry, so the callback runs exactly once; its row count of -1 prints as
  // [rows:-].
  Make({}).Trace(
      "/x.cpp:1", kStart,
      [&] {
        ++calls;
        return std::pair<std::string, std::int64_t>{"S", -1};
      },
      &e);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(Drain().find("[rows:-]"), std::string::npos);
}

// The outside text holds CR, LF, an escape byte and a two-byte UTF-8 next-line character. Each
// must come out as a printable escape, so it can't start a new dated line or switch colour.
TEST_F(StatementLogTest, OutsideTextCannotForgeLinesOrColours) {
  // An id from a path such as /api/v1/posts/1%0A..., echoed by the server's report too.
  const std::string forged = "1\r\n2023/11/14 22:13:20 \x1b[32m/fake.cpp:1\x1b[0m\xc2\x85";
  base::Error report("ERROR: invalid input syntax for type bigint: \"" + forged +
                     "\" (SQLSTATE 22P02)");
  std::vector<pg::Value> args = {std::string(forged)};
  Make(std::chrono::microseconds(1500))
      .Trace(
          "/x.cpp:9", kStart,
          [&] { return std::pair(WriteStatement("SELECT $1\n\tFROM t", args), std::int64_t{0}); },
          &report);
  Make({}).Error("/x.cpp:3", "failed to initialize database, got error cannot parse `" + forged +
                                 "`: failed to parse as DSN (invalid dsn)");
  const std::string escaped = "1\\r\\n2023/11/14 22:13:20 \\x1b[32m/fake.cpp:1\\x1b[0m\\u0085";
  // The template's own newline and tab stay raw, while the same kinds of bytes inside the quoted
  // argument are escaped.
  EXPECT_EQ(Drain(),
            "\r\n2023/11/14 22:13:20 \x1b[31;1m/x.cpp:9 \x1b[35;1mERROR: invalid input syntax for "
            "type bigint: \"" +
                escaped +
                "\" (SQLSTATE 22P02)\n\x1b[0m\x1b[33m[1.500ms] \x1b[34;1m[rows:0]\x1b[0m SELECT '" +
                escaped +
                "'\n\tFROM t\n"
                "\r\n2023/11/14 22:13:20 \x1b[35m/x.cpp:3\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to "
                "initialize database, got error cannot parse `" +
                escaped + "`: failed to parse as DSN (invalid dsn)\n");
}

TEST(WriteStatement, RendersArguments) {
  base::Instant created{1700000000, 120450000, 3600};  // 23:13:20.12045 at +01:00
  std::vector<pg::Value> args = {created,
                                 base::Instant{1700000000, 0, 0},
                                 pg::Null{},
                                 std::string("it's \\ here"),
                                 std::int64_t{-5},
                                 std::uint64_t{18446744073709551615u},
                                 true,
                                 1.5,
                                 pg::Bytes{"\x01\x02"},
                                 pg::Bytes{"ok"},
                                 base::Instant{}};
  // Placeholders are 1-based: $12 has no argument, and $0 and a lone $ are no placeholders, so all
  // three stay as written. The +01:00 instant prints in its own offset, here with two fraction
  // digits (120450000ns gives .12). Strings are single-quoted with the quote backslash-escaped
  // while a lone backslash stays. \x01\x02 shows as '<binary>' while "ok" prints as text, and a
  // default Instant prints as zeros.
  EXPECT_EQ(WriteStatement("V ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11) $12 $0 $", args),
            "V ('2023-11-14 23:13:20.12','2023-11-14 22:13:20',NULL,'it\\'s \\ here',-5,"
            "18446744073709551615,true,1.5,'<binary>','ok','0000-00-00 00:00:00') $12 $0 $");
  // A value that itself holds "$1" is not scanned again.
  std::vector<pg::Value> tricky = {std::string("$2"), std::string("x")};
  EXPECT_EQ(WriteStatement("$1 $2", tricky), "'$2' 'x'");
}

}  // namespace
}  // namespace orm
