// A pooled connection with its statement caches: runs statements the way the configured mode
// says (prepared and cached by default, or described, unprepared or inlined into simple queries),
// brackets transactions, and closes dropped cached statements when outside a transaction.
#pragma once

#include <chrono>
#include <memory>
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
  };

  // Runs a statement with or without rows (`rows` null) by the configured mode.
  base::Status Run(std::string_view sql, std::span<const Value> args, Rows* rows, std::string* tag);
  base::Status RunCached(std::string_view sql, std::span<const Value> args, Rows* rows,
                         std::string* tag);
  base::Status RunDescribed(std::string_view sql, std::span<const Value> args, Rows* rows,
                            std::string* tag, bool cache_description);
  base::Status RunUnprepared(std::string_view sql, std::span<const Value> args, Rows* rows,
                             std::string* tag);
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
