// A pooled connection with its statement caches: runs statements the way the configured mode
// says (prepared and cached by default, or described, unprepared or inlined into simple queries),
// brackets transactions, and closes dropped cached statements when outside a transaction.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pg/connection.h"
#include "pg/rows.h"
#include "pg/settings/conn_config.h"
#include "pg/statement_cache.h"
#include "pg/value.h"
#include "pg/wire/param_encoding.h"

namespace pg {

// How a transaction sent in one round trip (Session::ExecInTransaction and the like) ended, beside
// its statement's own result.
struct TransactionEnd {
  // "begin" reached the server and succeeded. False with no begin_error: nothing of the
  // transaction was sent (the statement failed before, on this side or while being described).
  bool begun = false;
  // The failure of "begin" (the connection is then closed): nothing else ran. Its kind is
  // kBadConnKind when nothing at all reached the server.
  std::optional<base::Error> begin_error;
  // After a successful statement, the commit's failure ("commit unexpectedly resulted in
  // rollback" for the tag ROLLBACK); after a failed one, the failure of the rollback that the
  // commit then amounted to ("conn closed" when the statement's failure closed the connection).
  std::optional<base::Error> end_error;
};

// Failures are error values: the server's report (kServerErrorKind; the connection stays usable
// unless the server ended the session), client errors (kClientErrorKind; a protocol or network
// failure also closes the connection) and kBadConnKind when the connection proved unusable
// before anything of the statement was sent. One caller at a time.
class Session {
 public:
  Session(std::unique_ptr<Connection> conn, const ConnConfig& config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A statement that returns no rows: without arguments as one simple query, otherwise by the
  // mode. Returns the command tag (of the last statement, for a simple query holding several).
  base::Result<CommandTag> Exec(std::string_view sql, std::span<const Value> args);
  // A statement that returns rows, by the mode; `rows` is replaced by its result.
  base::Status Query(std::string_view sql, std::span<const Value> args, Rows& rows);
  // A statement with rows sent as a simple query whatever the mode; `rows` receives the columns
  // and rows of the last statement in it that returned rows.
  base::Status SimpleQuery(std::string_view sql, Rows& rows);

  // One statement in a transaction of its own, in one round trip where the mode allows: "begin",
  // the statement (by the mode, as Exec, Query and SimpleQuery send it) and "commit" are written
  // together. In the extended modes "begin" travels in the statement's pipeline before its Sync,
  // so that a failed "begin" makes the server skip the statement; a failed statement leaves the
  // transaction aborted and the commit answers ROLLBACK. A statement not yet described on this
  // connection (cache_statement, cache_describe) or never described (describe_exec) is described
  // first, outside the transaction. A statement sent as a simple query (no arguments and no rows,
  // the simple_protocol mode, SimpleQueryInTransaction) has "begin" sent alone first: two round
  // trips. Returns the statement's result; `end` tells how the transaction ended.
  base::Result<CommandTag> ExecInTransaction(std::string_view sql, std::span<const Value> args,
                                             TransactionEnd& end);
  base::Status QueryInTransaction(std::string_view sql, std::span<const Value> args, Rows& rows,
                                  TransactionEnd& end);
  base::Status SimpleQueryInTransaction(std::string_view sql, Rows& rows, TransactionEnd& end);

  // "begin"; any failure closes the connection.
  base::Status Begin();
  // "commit"; the tag ROLLBACK fails with "commit unexpectedly resulted in rollback". A failure
  // closes the connection unless the server reports it idle.
  base::Status Commit();
  // "rollback"; any failure closes the connection.
  base::Status Rollback();

  // The liveness check of a connection taken from the pool: when more than a second has passed
  // since the last one, a read with a 1 ms deadline. False when the connection is unusable (it is
  // then closed).
  bool CheckAlive(std::chrono::steady_clock::time_point now);

  bool is_closed() const { return conn_->is_closed(); }
  // 'I' idle, 'T' in a transaction block, 'E' in a failed one.
  char transaction_status() const { return conn_->transaction_status(); }
  Connection& connection() { return *conn_; }
  const StatementCache& statement_cache() const { return statements_; }
  const DescriptionLru& description_cache() const { return descriptions_; }
  void Close() { conn_->Close(); }

 private:
  // What one exchange's answer is read into.
  struct Reply {
    StatementDescription* describe = nullptr;  // ParameterDescription and RowDescription
    Rows* rows = nullptr;                      // RowDescription (when !describe) and DataRows
    std::string tag;                           // the last CommandComplete
    // Statements of the exchange before the one whose tag is wanted ("begin" in a pipeline).
    int leading = 0;
    // Statements completed (CommandComplete or EmptyQueryResponse) so far.
    int completed = 0;
  };
  // How a statement travels in the extended modes: its description (cached, or `local`),
  // whether it is parsed again (unnamed) before Bind and whether the portal is described.
  struct Plan {
    const StatementDescription* desc = nullptr;
    bool parse = false;
    bool describe_portal = false;
  };

  // The plan of a statement in an extended mode; `pipelined`: it follows "begin" in one pipeline,
  // which replaces the unnamed statement. May describe the statement (one exchange).
  base::Status MakePlan(std::string_view sql, std::span<const Value> args, bool pipelined,
                        StatementDescription& local, Plan& plan);
  // What a statement's server error does to the caches: a prepared statement whose result type
  // changed is prepared afresh, a cached description that failed is dropped.
  void ForgetAfterFailure(std::string_view sql, bool with_rows, const base::Error& error);
  // The arguments written into the text (simple_protocol), or `sql` as it is without arguments.
  base::Result<std::string> InlinedText(std::string_view sql, std::span<const Value> args);
  // Appends [Parse] Bind [Describe portal] Execute of the statement, after checking that `args`
  // fit; on failure the send buffer is cleared.
  base::Status AppendBindExecute(const StatementDescription& desc, std::span<const Value> args,
                                 bool parse, bool describe_portal, bool with_rows);
  base::Status RunInTransaction(std::string_view sql, std::span<const Value> args, Rows* rows,
                                std::string* tag, bool simple, TransactionEnd& end);
  // Reads the commit's answer of a pipelined transaction into `end`, after a statement that
  // succeeded (`statement_ok`) or failed.
  void ReadCommit(bool statement_ok, TransactionEnd& end);

  // Runs a statement with or without rows (`rows` null) by the configured mode.
  base::Status Run(std::string_view sql, std::span<const Value> args, Rows* rows, std::string* tag);
  // One simple query; `rows` (when given) receives the last result with rows.
  base::Status RunSimple(std::string_view sql, Rows* rows, std::string* tag);
  // simple_protocol: the arguments written into the text, then one simple query.
  base::Status RunInlined(std::string_view sql, std::span<const Value> args, Rows* rows,
                          std::string* tag);

  // Parse (under `name`, empty for unnamed) and Describe of the statement, in one exchange.
  base::Status Describe(std::string_view name, std::string_view sql, StatementDescription& desc);
  // Whether `args` fit what the server described: as many as its parameters, each encodable as
  // its parameter's type (left encoded in params_). A description that does not fit is never
  // cached: one bad answer must not fail every later use of the statement.
  base::Status CheckFits(const StatementDescription& desc, std::span<const Value> args);
  // Bind and Execute of prepared statement `name` with `desc`'s parameter types and result
  // formats; with `parse`, the unnamed statement is parsed again first; with
  // `describe_portal`, the result columns come from the portal's description.
  base::Status BindExecute(const StatementDescription& desc, std::span<const Value> args,
                           bool parse, bool describe_portal, Rows* rows, std::string* tag);
  // Closes the statements that the cache dropped, when the connection is idle.
  base::Status ClosePendingStatements();

  // Writes the send buffer; failures are client errors, kBadConnKind when nothing was sent.
  base::Status Send();
  // Reads until ReadyForQuery; returns the first server error of the answer, if any.
  base::Status ReadReply(Reply& reply);
  // A protocol violation: closes the connection.
  base::Error Broken(std::string text);

  std::unique_ptr<Connection> conn_;
  const QueryExecMode mode_;
  StatementCache statements_;
  DescriptionLru descriptions_;
  std::chrono::steady_clock::time_point last_check_;
  // Reused across statements.
  EncodedParams params_;
  std::vector<uint32_t> param_types_;
  std::vector<std::optional<std::string_view>> scratch_values_;
};

}  // namespace pg
