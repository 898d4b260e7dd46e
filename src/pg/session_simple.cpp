// The simple query protocol (statements without arguments, the simple_protocol mode with its
// arguments inlined), the transaction statements with their closing rules, and the liveness check.
#include <utility>

#include "pg/client_error.h"
#include "pg/inline_args.h"
#include "pg/session.h"
#include "pg/wire/frontend.h"

namespace pg {
namespace {

constexpr auto kCheckInterval = std::chrono::seconds(1);
constexpr auto kCheckRead = std::chrono::milliseconds(1);

}  // namespace

base::Status Session::RunSimple(std::string_view sql, Rows* rows, std::string* tag) {
  if (auto built = FrontendWriter(conn_->send_buffer()).Query(sql); !built) {
    conn_->send_buffer().clear();
    return std::unexpected(ClientError(built.error().message()));
  }
  POSTS_TRY(Send());
  Reply reply;
  reply.rows = rows;
  auto answered = ReadReply(reply);
  if (rows != nullptr) rows->SetCommandTag(reply.tag);
  if (tag != nullptr) *tag = std::move(reply.tag);
  return answered;
}

base::Result<std::string> Session::InlinedText(std::string_view sql, std::span<const Value> args) {
  // Literals are quoted byte by byte, which is sound only in an encoding where no multibyte
  // character holds a quote or backslash byte: UTF-8, as the connection was opened with.
  if (auto encoding = conn_->parameter("client_encoding"); encoding && *encoding != "UTF8") {
    return std::unexpected(
        ClientError("cannot write arguments into a query while client_encoding is " +
                    std::string(encoding->substr(0, 64))));
  }
  // Without the server's word, the E'' form is the one that is safe under either setting.
  bool standard_strings = conn_->parameter("standard_conforming_strings") == "on";
  return InlineArguments(sql, args, standard_strings);
}

base::Status Session::RunInlined(std::string_view sql, std::span<const Value> args, Rows* rows,
                                 std::string* tag) {
  POSTS_TRY_ASSIGN(std::string text, InlinedText(sql, args));
  return RunSimple(text, rows, tag);
}

base::Status Session::SimpleQuery(std::string_view sql, Rows& rows) {
  rows.Clear();
  POSTS_TRY(ClosePendingStatements());
  return RunSimple(sql, &rows, nullptr);
}

base::Status Session::Begin() {
  auto begun = Exec("begin", {});
  if (!begun) {
    conn_->Close();
    return std::unexpected(std::move(begun).error());
  }
  return {};
}

base::Status Session::Commit() {
  auto committed = Exec("commit", {});
  if (!committed) {
    if (conn_->transaction_status() != 'I') conn_->Close();
    return std::unexpected(std::move(committed).error());
  }
  if (committed->text == "ROLLBACK") {
    return std::unexpected(ClientError(std::string(kCommitRollbackText)));
  }
  return {};
}

base::Status Session::Rollback() {
  auto rolled_back = Exec("rollback", {});
  if (!rolled_back) {
    conn_->Close();
    return std::unexpected(std::move(rolled_back).error());
  }
  return {};
}

bool Session::CheckAlive(std::chrono::steady_clock::time_point now) {
  if (conn_->is_closed()) return false;
  if (now - last_check_ <= kCheckInterval) return true;
  last_check_ = now;
  return conn_->CheckIdle(kCheckRead).has_value();
}

}  // namespace pg
