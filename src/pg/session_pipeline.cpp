// A statement in a transaction of its own, written as one pipeline: "begin", the statement and
// "commit" travel together and their answers are read in order, so that a write costs one round
// trip to the server.
#include <fmt/format.h>

#include <utility>

#include "pg/client_error.h"
#include "pg/session.h"
#include "pg/wire/frontend.h"

namespace pg {
namespace {

// What a statement on a closed connection fails with: the rollback after a statement whose
// failure closed the connection reads so, as it did when it was sent on its own.
base::Error ConnClosed() { return base::Error("conn closed", kBadConnKind); }

}  // namespace

base::Result<CommandTag> Session::ExecInTransaction(std::string_view sql,
                                                    std::span<const Value> args,
                                                    TransactionEnd& end) {
  CommandTag tag;
  POSTS_TRY(RunInTransaction(sql, args, nullptr, &tag.text, /*simple=*/false, end));
  return tag;
}

base::Status Session::QueryInTransaction(std::string_view sql, std::span<const Value> args,
                                         Rows& rows, TransactionEnd& end) {
  rows.Clear();
  return RunInTransaction(sql, args, &rows, nullptr, /*simple=*/false, end);
}

base::Status Session::SimpleQueryInTransaction(std::string_view sql, Rows& rows,
                                               TransactionEnd& end) {
  rows.Clear();
  return RunInTransaction(sql, {}, &rows, nullptr, /*simple=*/true, end);
}

void Session::ReadCommit(bool statement_ok, TransactionEnd& end) {
  if (conn_->is_closed()) {
    end.end_error = ConnClosed();
    return;
  }
  Reply reply;
  auto ended = ReadReply(reply);
  if (statement_ok) {
    if (!ended) {
      // As a commit sent on its own: the connection stays only when the server says it is idle.
      if (conn_->transaction_status() != 'I') conn_->Close();
      end.end_error = std::move(ended).error();
    } else if (reply.tag == "ROLLBACK") {
      end.end_error = ClientError(std::string(kCommitRollbackText));
    }
    return;
  }
  // After a failed statement the commit stands for the rollback: ROLLBACK is its expected answer.
  if (!ended) {
    conn_->Close();
    end.end_error = std::move(ended).error();
  }
}

base::Status Session::RunInTransaction(std::string_view sql, std::span<const Value> args,
                                       Rows* rows, std::string* tag, bool simple,
                                       TransactionEnd& end) {
  end = TransactionEnd{};
  POSTS_TRY(ClosePendingStatements());
  const bool as_simple_query = simple || (rows == nullptr && args.empty());
  if (as_simple_query || mode_ == QueryExecMode::kSimpleProtocol) {
    // A simple query after a failed "begin" would run outside any transaction, so "begin" goes
    // alone and the statement follows with the commit.
    std::string text;
    if (as_simple_query) {
      text.assign(sql);
    } else {
      POSTS_TRY_ASSIGN(text, InlinedText(sql, args));
    }
    if (auto begun = Begin(); !begun) {
      end.begin_error = begun.error();
      return begun;
    }
    end.begun = true;
    FrontendWriter out(conn_->send_buffer());
    base::Status built = out.Query(text);
    if (built) built = out.Query("commit");
    if (!built) {
      conn_->send_buffer().clear();
      // Not sent: the open transaction ends with a rollback of its own.
      auto rolled_back = Rollback();
      if (!rolled_back) end.end_error = std::move(rolled_back).error();
      return std::unexpected(ClientError(built.error().message()));
    }
    base::Status answered = Send();
    Reply reply;
    reply.rows = rows;
    if (answered) answered = ReadReply(reply);
    if (rows != nullptr) rows->SetCommandTag(reply.tag);
    if (tag != nullptr) *tag = std::move(reply.tag);
    ReadCommit(answered.has_value(), end);
    return answered;
  }

  StatementDescription local;
  Plan plan;
  POSTS_TRY(MakePlan(sql, args, /*pipelined=*/true, local, plan));
  // "begin" first in the statement's pipeline: when it fails the server skips to Sync, and the
  // statement never runs outside a transaction.
  FrontendWriter out(conn_->send_buffer());
  base::Status built = out.Parse("", "begin", {});
  if (built) built = out.Bind("", "", {}, {}, {});
  if (built) built = out.Execute("", 0);
  if (!built) {
    conn_->send_buffer().clear();
    return std::unexpected(ClientError(built.error().message()));
  }
  POSTS_TRY(AppendBindExecute(*plan.desc, args, plan.parse, plan.describe_portal, rows != nullptr));
  out.Sync();
  if (auto committed = out.Query("commit"); !committed) {
    conn_->send_buffer().clear();
    return std::unexpected(ClientError(committed.error().message()));
  }
  if (rows != nullptr && !plan.describe_portal) rows->SetColumns(plan.desc->columns);
  if (auto sent = Send(); !sent) {
    // kBadConnKind when nothing reached the server: the pool may try again elsewhere.
    end.begin_error = sent.error();
    return sent;
  }

  Reply reply;
  reply.rows = rows;
  reply.leading = 1;
  base::Status answered = ReadReply(reply);
  if (answered && reply.completed != 2) {
    answered = std::unexpected(Broken(
        fmt::format("received {} command completions for begin and statement", reply.completed)));
  }
  if (!answered && reply.completed == 0) {
    // "begin" failed: the statement was skipped. As for a "begin" sent alone, the connection is
    // not kept.
    conn_->Close();
    end.begin_error = answered.error();
    return answered;
  }
  end.begun = true;
  if (rows != nullptr) rows->SetCommandTag(reply.tag);
  if (tag != nullptr) *tag = std::move(reply.tag);
  if (!answered) ForgetAfterFailure(sql, rows != nullptr, answered.error());
  ReadCommit(answered.has_value(), end);
  return answered;
}

}  // namespace pg
