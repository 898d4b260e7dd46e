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

void Session::Record(std::string sql, Args args, int64_t rows) {
  sql_ = std::move(sql);
  args_ = std::move(args);
  rows_ = rows;
  built_ = true;
}

void Session::SetStatement(std::string sql, Args args) {
  Record(std::move(sql), std::move(args), 0);
}

base::Status Session::Send(base::FunctionRef<base::Status(pg::Session&)> work) {
  if (session_ != nullptr) return InTransaction(work(*session_));
  return db_.pool_->Run(work);
}

base::Result<pg::CommandTag> Session::Exec(std::string sql, Args args) {
  Record(std::move(sql), std::move(args), 0);
  pg::CommandTag tag;
  TRY_STATUS(Send([&](pg::Session& s) -> base::Status {
    TRY_ASSIGN(tag, s.Exec(sql_, args_));
    return {};
  }));
  rows_ = tag.RowsAffected();
  return tag;
}

base::Result<pg::Rows> Session::Query(std::string sql, Args args) {
  Record(std::move(sql), std::move(args), 0);
  pg::Rows rows;
  TRY_STATUS(Send([&](pg::Session& s) { return s.Query(sql_, args_, rows); }));
  rows_ = static_cast<int64_t>(rows.size());
  return rows;
}

base::Result<pg::Rows> Session::SimpleQuery(std::string sql) {
  Record(std::move(sql), {}, 0);
  pg::Rows rows;
  TRY_STATUS(Send([&](pg::Session& s) { return s.SimpleQuery(sql_, rows); }));
  rows_ = static_cast<int64_t>(rows.size());
  return rows;
}

base::Result<pg::CommandTag> DB::Exec(std::string sql, Args args, std::source_location where) {
  pg::CommandTag tag;
  TRY_STATUS(Run(
      [&](Session& s) -> base::Status {
        TRY_ASSIGN(tag, s.Exec(std::move(sql), std::move(args)));
        return {};
      },
      where));
  return tag;
}

base::Result<pg::Rows> DB::Query(std::string sql, Args args, std::source_location where) {
  pg::Rows rows;
  TRY_STATUS(Run(
      [&](Session& s) -> base::Status {
        TRY_ASSIGN(rows, s.Query(std::move(sql), std::move(args)));
        return {};
      },
      where));
  return rows;
}

base::Result<pg::Rows> DB::SimpleQuery(std::string sql, std::source_location where) {
  pg::Rows rows;
  TRY_STATUS(Run(
      [&](Session& s) -> base::Status {
        TRY_ASSIGN(rows, s.SimpleQuery(std::move(sql)));
        return {};
      },
      where));
  return rows;
}

base::Status DB::RunOperation(BodyFn fn, void* body, bool transaction, std::source_location where) {
  const auto start = log_.Now();
  Session session(*this, nullptr);
  base::Status status;
  if (!transaction) {
    status = fn(body, session);
  } else {
    status = pool_->Run([&](pg::Session& conn) -> base::Status {
      // A "begin" that never reached the server is tried again on another connection.
      TRY_STATUS(conn.Begin());
      session.session_ = &conn;
      base::Status outcome = fn(body, session);
      session.session_ = nullptr;
      if (outcome) return InTransaction(conn.Commit());
      if (auto rolled_back = conn.Rollback(); !rolled_back) {
        return std::unexpected(pg::JoinErrors(outcome.error(), rolled_back.error()));
      }
      return InTransaction(std::move(outcome));
    });
  }
  // Without a statement there is nothing to show: a bracket whose "begin" failed writes no entry.
  if (session.built_) Trace(where, start, session, status ? nullptr : &status.error());
  return status;
}

void DB::Trace(const std::source_location& where, std::chrono::steady_clock::time_point start,
               const Session& session, const base::Error* error) const {
  log_.Trace(
      where, start,
      [&] { return std::pair(WriteStatement(session.sql_, session.args_), session.rows_); }, error);
}

}  // namespace orm
