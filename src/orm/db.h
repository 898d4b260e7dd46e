// DB: the process-wide database handle. It owns the connection pool and runs every statement of
// the migration and the store as an ORM operation: timed from its first step, traced once at its
// end through the statement log at the caller's source location.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"
#include "orm/statement_log.h"
#include "pg/client_error.h"
#include "pg/rows.h"
#include "pg/value.h"
#include "pg/wire/server_error.h"

namespace pg {
class Pool;
class Session;
struct ConnConfig;
struct TransactionEnd;
}  // namespace pg

namespace orm {

class DB;
using Args = std::vector<pg::Value>;

// The statements of one operation. Outside a transaction each call takes a pooled connection and
// gives it back when the result has been read; inside DB::Transaction every call runs on the
// bracket's connection. The last statement passed (sent or only built) and its row count are what
// the operation's trace shows; an operation that built no statement (a bracket whose "begin"
// failed) is not traced. Inside DB::Write the one statement travels with "begin" and "commit";
// a second one fails without being sent. Not thread-safe; valid only inside the body that
// received it.
class Operation {
 public:
  // A statement that returns no rows. Without arguments it travels as a simple query; with
  // arguments, prepared and cached (or as the connection's mode says).
  base::Result<pg::CommandTag> Exec(std::string sql, Args args = {});
  // A statement that returns rows, prepared and cached (or as the connection's mode says);
  // arguments are bound as parameters $1, $2, ...
  base::Result<pg::Rows> Query(std::string sql, Args args = {});
  // Query keeping at most `max_value_bytes` bytes of values: the rows past them are read and
  // dropped, and pg::Rows::dropped() counts them.
  base::Result<pg::Rows> QueryBounded(std::string sql, Args args, std::size_t max_value_bytes);
  // A statement that returns rows, sent with the simple query protocol whatever the mode.
  base::Result<pg::Rows> SimpleQuery(std::string sql);

  // Records a statement the operation built but will not send (such as an update refused for
  // lack of conditions), so that its trace shows it.
  void SetStatement(std::string sql, Args args = {});

  bool in_transaction() const { return session_ != nullptr; }

 private:
  friend class DB;
  Operation(DB& db, pg::Session* session) : db_(db), session_(session) {}
  void Record(std::string sql, Args args, int64_t rows);
  // Runs `work` on the bracket's connection, or on a pooled one with the pool's retries.
  base::Status Send(base::FunctionRef<base::Status(pg::Session&)> work);

  DB& db_;
  pg::Session* session_;  // the bracket's connection, or null outside a transaction
  // Inside DB::Write: how its transaction ended; the statement carries "begin" and "commit".
  pg::TransactionEnd* end_ = nullptr;
  bool sent_ = false;  // DB::Write's one statement was sent
  std::string sql_;
  Args args_;
  int64_t rows_ = 0;
  bool built_ = false;  // a statement was recorded: the operation is traced
};

class DB {
 public:
  // Opens the handle: derives the connection configuration from `conn_string` (nothing is sent
  // when that fails), creates the pool and pings the server over a first connection, which then
  // stays idle in the pool. On failure writes the error entry "failed to initialize database, got
  // error <text>" to `log`, located at `caller`, and returns the error. `log` must outlive DB.
  static base::Result<std::unique_ptr<DB>> Open(
      std::string conn_string, const StatementLog& log,
      std::source_location caller = std::source_location::current());
  // A handle over an existing configuration, without ping (tests and benchmarks).
  DB(pg::ConnConfig config, const StatementLog& log);
  ~DB();

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Sends the simple query "-- ping" on a pooled connection and reads its answer. A failure on an
  // opened connection closes it and reads "driver: bad connection"; a failure to connect is the
  // connect error. Not traced.
  base::Status Ping();

  // One-statement operations, each traced once at `where` (see Operation for how they travel).
  base::Result<pg::CommandTag> Exec(std::string sql, Args args = {},
                                    std::source_location where = std::source_location::current());
  base::Result<pg::Rows> Query(std::string sql, Args args = {},
                               std::source_location where = std::source_location::current());
  base::Result<pg::Rows> SimpleQuery(std::string sql,
                                     std::source_location where = std::source_location::current());

  // One operation of several steps, outside a transaction: `body(Operation&) -> base::Status` runs
  // its statements; its result is the operation's error (which may be one of its own, such as
  // "record not found") and is traced once with the last statement at `where`.
  template <typename Body>
  base::Status Run(Body&& body, std::source_location where = std::source_location::current()) {
    return RunOperation(Thunk<Body>, &body, Bracket::kNone, where);
  }

  // The transaction bracket: on one pooled connection sends "begin" (on failure the operation
  // ends with that error and nothing else is sent), runs `body(Operation&) -> base::Status`, then
  // sends "commit" when body succeeded or "rollback" when it failed. A failing commit is the
  // operation's error ("commit unexpectedly resulted in rollback" when the server rolled back); a
  // failing rollback is joined to body's error ("first; second"). Traced once, "begin" and
  // "commit" included in the elapsed time.
  template <typename Body>
  base::Status Transaction(Body&& body,
                           std::source_location where = std::source_location::current()) {
    return RunOperation(Thunk<Body>, &body, Bracket::kTransaction, where);
  }

  // A transaction of one statement in one round trip: `body(Operation&) -> base::Status` sends at
  // most one statement, which travels with "begin" before it and "commit" after it (see
  // pg::Session::ExecInTransaction for each mode). The outcomes are Transaction's: a failed
  // "begin" ends the operation with its error, untraced; a failed statement is rolled back (the
  // commit sent with it answers ROLLBACK) and the operation fails with the statement's error
  // (joined with that commit's failure, if any); a failing commit is the operation's error. The
  // commit is sent before body sees the statement's result: a body that fails after a successful
  // statement finds it committed. A body that sends nothing sends no "begin" either. A "begin" that
  // reached no server is tried again on another connection.
  template <typename Body>
  base::Status Write(Body&& body, std::source_location where = std::source_location::current()) {
    return RunOperation(Thunk<Body>, &body, Bracket::kWrite, where);
  }

  const std::string& conn_string() const { return conn_string_; }
  const StatementLog& log() const { return log_; }
  pg::Pool& pool() { return *pool_; }

 private:
  friend class Operation;
  using BodyFn = base::Status (*)(void* body, Operation& op);
  enum class Bracket { kNone, kTransaction, kWrite };

  template <typename Body>
  static base::Status Thunk(void* body, Operation& op) {
    return (*static_cast<std::remove_reference_t<Body>*>(body))(op);
  }

  base::Status RunOperation(BodyFn fn, void* body, Bracket bracket, std::source_location where);
  base::Status RunWrite(BodyFn fn, void* body, Operation& op);
  void Trace(const std::source_location& where, std::chrono::steady_clock::time_point start,
             const Operation& op, const base::Error* error) const;

  std::string conn_string_;
  std::unique_ptr<pg::Pool> pool_;
  const StatementLog& log_;
};

}  // namespace orm
