#include "orm/db.h"

#include <utility>

#include "base/function_ref.h"
#include "pg/pool.h"
#include "pg/session.h"

namespace orm {
namespace {

// Inside a transaction a statement is never tried again on another connection: its failure is
// the operation's, whatever happened to the connection.
base::Status InTransaction(base::Status status) {
  if (!status && pg::IsBadConn(status.error())) {
    return std::unexpected(pg::ClientError(status.error().message()));
  }
  return status;
}

}  // namespace

void Operation::Record(std::string sql, Args args, int64_t rows) {
  sql_ = std::move(sql);
  args_ = std::move(args);
  rows_ = rows;
  built_ = true;
}

void Operation::SetStatement(std::string sql, Args args) {
  Record(std::move(sql), std::move(args), 0);
}

base::Status Operation::Send(base::FunctionRef<base::Status(pg::Session&)> work) {
  if (session_ == nullptr) return db_.pool_->Run(work);
  if (end_ == nullptr) return InTransaction(work(*session_));
  // The bracket maps the outcome once the body has ended.
  if (sent_) return std::unexpected(pg::ClientError("a write sends one statement"));
  sent_ = true;
  return work(*session_);
}

base::Result<pg::CommandTag> Operation::Exec(std::string sql, Args args) {
  Record(std::move(sql), std::move(args), 0);
  pg::CommandTag tag;
  POSTS_TRY(Send([&](pg::Session& s) -> base::Status {
    POSTS_TRY_ASSIGN(
        tag, end_ != nullptr ? s.ExecInTransaction(sql_, args_, *end_) : s.Exec(sql_, args_));
    return {};
  }));
  rows_ = tag.RowsAffected();
  return tag;
}

base::Result<pg::Rows> Operation::Query(std::string sql, Args args) {
  return QueryBounded(std::move(sql), std::move(args), static_cast<std::size_t>(-1));
}

base::Result<pg::Rows> Operation::QueryBounded(std::string sql, Args args,
                                               std::size_t max_value_bytes) {
  Record(std::move(sql), std::move(args), 0);
  pg::Rows rows;
  rows.set_max_value_bytes(max_value_bytes);
  POSTS_TRY(Send([&](pg::Session& s) {
    return end_ != nullptr ? s.QueryInTransaction(sql_, args_, rows, *end_)
                           : s.Query(sql_, args_, rows);
  }));
  rows_ = static_cast<int64_t>(rows.size() + rows.dropped());
  return rows;
}

base::Result<pg::Rows> Operation::SimpleQuery(std::string sql) {
  Record(std::move(sql), {}, 0);
  pg::Rows rows;
  POSTS_TRY(Send([&](pg::Session& s) {
    return end_ != nullptr ? s.SimpleQueryInTransaction(sql_, rows, *end_)
                           : s.SimpleQuery(sql_, rows);
  }));
  rows_ = static_cast<int64_t>(rows.size());
  return rows;
}

base::Result<pg::CommandTag> DB::Exec(std::string sql, Args args, std::source_location where) {
  pg::CommandTag tag;
  POSTS_TRY(Run(
      [&](Operation& s) -> base::Status {
        POSTS_TRY_ASSIGN(tag, s.Exec(std::move(sql), std::move(args)));
        return {};
      },
      where));
  return tag;
}

base::Result<pg::Rows> DB::Query(std::string sql, Args args, std::source_location where) {
  pg::Rows rows;
  POSTS_TRY(Run(
      [&](Operation& s) -> base::Status {
        POSTS_TRY_ASSIGN(rows, s.Query(std::move(sql), std::move(args)));
        return {};
      },
      where));
  return rows;
}

base::Result<pg::Rows> DB::SimpleQuery(std::string sql, std::source_location where) {
  pg::Rows rows;
  POSTS_TRY(Run(
      [&](Operation& s) -> base::Status {
        POSTS_TRY_ASSIGN(rows, s.SimpleQuery(std::move(sql)));
        return {};
      },
      where));
  return rows;
}

base::Status DB::RunWrite(BodyFn fn, void* body, Operation& op) {
  return pool_->Run([&](pg::Session& conn) -> base::Status {
    pg::TransactionEnd end;
    op.session_ = &conn;
    op.end_ = &end;
    op.sent_ = false;
    base::Status outcome = fn(body, op);
    op.session_ = nullptr;
    op.end_ = nullptr;
    if (end.begin_error) {
      // As when "begin" went alone: no entry, and nothing that reached no server counts as sent.
      op.built_ = false;
      return std::unexpected(std::move(*end.begin_error));
    }
    // Nothing of the transaction reached the server (the body sent nothing, or its statement
    // failed before): the outcome is the body's.
    if (!end.begun) return outcome;
    if (outcome) {
      if (end.end_error) return InTransaction(std::unexpected(std::move(*end.end_error)));
      return {};
    }
    if (end.end_error) return std::unexpected(pg::JoinErrors(outcome.error(), *end.end_error));
    return InTransaction(std::move(outcome));
  });
}

base::Status DB::RunOperation(BodyFn fn, void* body, Bracket bracket, std::source_location where) {
  const auto start = log_.Now();
  Operation op(*this, nullptr);
  base::Status status;
  if (bracket == Bracket::kNone) {
    status = fn(body, op);
  } else if (bracket == Bracket::kWrite) {
    status = RunWrite(fn, body, op);
  } else {
    status = pool_->Run([&](pg::Session& conn) -> base::Status {
      // A "begin" that never reached the server is tried again on another connection.
      POSTS_TRY(conn.Begin());
      op.session_ = &conn;
      base::Status outcome = fn(body, op);
      op.session_ = nullptr;
      if (outcome) return InTransaction(conn.Commit());
      if (auto rolled_back = conn.Rollback(); !rolled_back) {
        return std::unexpected(pg::JoinErrors(outcome.error(), rolled_back.error()));
      }
      return InTransaction(std::move(outcome));
    });
  }
  // Without a statement there is nothing to show: a bracket whose "begin" failed writes no entry.
  if (op.built_) Trace(where, start, op, status ? nullptr : &status.error());
  return status;
}

void DB::Trace(const std::source_location& where, std::chrono::steady_clock::time_point start,
               const Operation& op, const base::Error* error) const {
  log_.Trace(
      where, start, [&] { return std::pair(WriteStatement(op.sql_, op.args_), op.rows_); }, error);
}

}  // namespace orm
