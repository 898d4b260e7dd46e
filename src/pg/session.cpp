// The extended query protocol: statements prepared and cached by name, described and sent
// unnamed, or sent unprepared, each answer read up to ReadyForQuery.
#include "pg/session.h"

#include <fmt/format.h>

#include <utility>

#include "pg/client_error.h"
#include "pg/wire/backend.h"
#include "pg/wire/frontend.h"
#include "pg/wire/server_error.h"

namespace pg {
namespace {

constexpr std::string_view kCachedPlanChanged = "0A000";

// Keeps the message but sets the kind to kBadConnKind, the kind that marks a connection found
// unusable before any of the statement reached the server.
base::Error BadConn(const base::Error& cause) { return base::Error(cause.message(), kBadConnKind); }

// Each field becomes a Column whose name is an owned std::string; reserving first means the vector
// never reallocates for a large RowDescription.
std::vector<Column> OwnedColumns(const std::vector<FieldDescription>& fields) {
  std::vector<Column> columns;
  columns.reserve(fields.size());
  for (const FieldDescription& f : fields) {
    columns.push_back(Column{std::string(f.name), f.table_oid, f.column, f.type_oid, f.type_size,
                             f.type_modifier, f.format});
  }
  return columns;
}

}  // namespace

Session::Session(std::unique_ptr<Connection> conn, const ConnConfig& config)
    : conn_(std::move(conn)),
      mode_(config.default_query_exec_mode),
      statements_(config.statement_cache_capacity),
      descriptions_(config.description_cache_capacity),
      last_check_(std::chrono::steady_clock::now()) {}

Session::~Session() = default;

// Closes the connection before reporting, so a session whose message stream has lost sync is not
// used again.
base::Error Session::Broken(std::string text) {
  conn_->Close();
  return ClientError(std::move(text));
}

// A closed connection fails at once with kBadConnKind. A failed flush counts as a bad connection
// only when no byte left. After a partial write the server has seen part of the statement, so it
// stays a plain client error.
base::Status Session::Send() {
  if (conn_->is_closed()) return std::unexpected(base::Error("conn closed", kBadConnKind));
  auto flushed = conn_->Flush();
  if (flushed) return {};
  base::Error error = ClientError("failed to write message: " + flushed.error().message());
  if (conn_->last_flush_sent_nothing()) return std::unexpected(BadConn(error));
  return std::unexpected(std::move(error));
}

// Keeps reading after an ErrorResponse until ReadyForQuery, so the connection is in sync for the
// next exchange. Only then is the stored server error returned.
base::Status Session::ReadReply(Reply& reply) {
  std::optional<base::Error> server_error;
  std::vector<FieldDescription> fields;
  for (;;) {
    auto message = conn_->Receive();
    if (!message) {
      base::Error read_error =
          ClientError("failed to receive message: " + message.error().message());
      // With no server error to report, the read failure stands alone; otherwise the two are
      // joined, unless the server's error was FATAL or PANIC.
      if (!server_error) return std::unexpected(std::move(read_error));
      // A server that ends the session says so first; the closed stream then adds nothing.
      const ServerError* fields_of = AsServerError(*server_error);
      if (fields_of != nullptr &&
          (fields_of->severity == "FATAL" || fields_of->severity == "PANIC")) {
        return std::unexpected(std::move(*server_error));
      }
      return std::unexpected(JoinErrors(*server_error, read_error));
    }
    switch (message->type) {
      case backend::kParseComplete:
      case backend::kBindComplete:
      case backend::kCloseComplete:
      case backend::kNoData:
      case backend::kPortalSuspended:
        break;
      case backend::kEmptyQueryResponse:
        ++reply.completed;
        break;
      case backend::kParameterDescription:
        // A ParameterDescription only answers a statement Describe, so one arriving without a
        // description target is a protocol violation.
        if (reply.describe == nullptr ||
            !DecodeParameterDescription(message->body, reply.describe->param_oids)) {
          return std::unexpected(Broken("received unexpected message"));
        }
        break;
      case backend::kRowDescription: {
        if (!DecodeRowDescription(message->body, fields)) {
          return std::unexpected(Broken("received malformed RowDescription message"));
        }
        // The same RowDescription feeds either the description being built or the result rows,
        // never both; the description wins when both are set.
        if (reply.describe != nullptr) {
          SetColumns(*reply.describe, OwnedColumns(fields));
        } else if (reply.rows != nullptr) {
          reply.rows->SetColumns(OwnedColumns(fields));
        }
        break;
      }
      case backend::kDataRow: {
        // Rows arriving after a server error, or with nowhere to go, are read and dropped.
        // scratch_values_ is reused for every row to avoid allocating per row.
        if (reply.rows == nullptr || server_error) break;
        if (!DecodeDataRow(message->body, scratch_values_)) {
          return std::unexpected(Broken("received malformed DataRow message"));
        }
        if (auto added = reply.rows->AppendRow(scratch_values_); !added) {
          return std::unexpected(Broken(added.error().message()));
        }
        break;
      }
      case backend::kCommandComplete: {
        auto tag = DecodeCommandComplete(message->body);
        if (!tag) return std::unexpected(Broken(tag.error().message()));
        // Post-increment: with leading 1, begin's completion sees 0 >= 1 (false), and the
        // statement's sees 1 >= 1 and sets the tag. With leading 0, each later tag overwrites the
        // last.
        if (reply.completed++ >= reply.leading) reply.tag.assign(*tag);
        break;
      }
      case backend::kErrorResponse: {
        ServerError fields_of;
        if (!DecodeErrorFields(message->body, fields_of)) {
          return std::unexpected(Broken("received malformed ErrorResponse message"));
        }
        // Only the first error is kept; later ones in the same answer are read and discarded.
        if (!server_error) server_error = MakeServerError(std::move(fields_of));
        break;
      }
      case backend::kReadyForQuery:
        if (server_error) return std::unexpected(std::move(*server_error));
        return {};
      default:
        // COPY and function calls never answer what this client sends.
        return std::unexpected(Broken("received unexpected message"));
    }
  }
}

base::Status Session::ClosePendingStatements() {
  // Does nothing unless the connection is idle ('I'), so pending closes wait until no transaction
  // is open.
  if (statements_.pending_closes().empty() || conn_->transaction_status() != 'I') return {};
  FrontendWriter out(conn_->send_buffer());
  for (const std::string& name : statements_.pending_closes()) {
    if (auto closed = out.Close('S', name); !closed) {
      // A Close that cannot be built clears the buffer, so earlier Close messages are not sent
      // with the next statement.
      conn_->send_buffer().clear();
      return std::unexpected(closed.error());
    }
  }
  out.Sync();
  // Keeps kBadConnKind so the caller can still tell nothing reached the server; every other
  // failure, a server error included, is reported as a client error.
  auto fail = [](const base::Error& error) {
    return base::Error("failed to deallocate cached statement(s): " + error.message(),
                       error.kind() == kBadConnKind ? kBadConnKind : kClientErrorKind);
  };
  if (auto sent = Send(); !sent) return std::unexpected(fail(sent.error()));
  Reply reply;
  auto answered = ReadReply(reply);
  // Closing names the server no longer knows is not an error, so a failure here would repeat
  // forever: the names are forgotten either way.
  statements_.ClearPendingCloses();
  if (!answered) return std::unexpected(fail(answered.error()));
  return {};
}

base::Status Session::Describe(std::string_view name, std::string_view sql,
                               StatementDescription& desc) {
  // Name and text are recorded before sending, so a later Parse can repeat this statement from the
  // description alone.
  desc.name.assign(name);
  desc.sql.assign(sql);
  FrontendWriter out(conn_->send_buffer());
  // Parse with no parameter types lets the server choose them; the statement Describe then returns
  // them along with the result columns, read into `desc`.
  auto built = out.Parse(name, sql, {});
  if (built) built = out.Describe('S', name);
  if (!built) {
    conn_->send_buffer().clear();
    return std::unexpected(ClientError(built.error().message()));
  }
  out.Sync();
  POSTS_TRY(Send());
  Reply reply;
  reply.describe = &desc;
  return ReadReply(reply);
}

base::Status Session::CheckFits(const StatementDescription& desc, std::span<const Value> args) {
  // A count mismatch fails before any encoding; for example, 2 described parameters and 3
  // arguments give "expected 2 arguments, got 3".
  if (args.size() != desc.param_oids.size()) {
    return std::unexpected(ClientError(
        fmt::format("expected {} arguments, got {}", desc.param_oids.size(), args.size())));
  }
  // The encoded values stay in params_, which AppendBindExecute reads next, so nothing may encode
  // in between.
  return EncodeParams(args, desc.param_oids, params_);
}

base::Status Session::AppendBindExecute(const StatementDescription& desc,
                                        std::span<const Value> args, bool parse,
                                        bool describe_portal, bool with_rows) {
  // The buffer is cleared on a misfit so that messages already appended (a pipelined "begin") are
  // not sent alone.
  auto fits = CheckFits(desc, args);
  if (!fits) {
    conn_->send_buffer().clear();
    return fits;
  }
  FrontendWriter out(conn_->send_buffer());
  base::Status built;
  if (parse) built = out.Parse(desc.name, desc.sql, desc.param_oids);
  if (built) {
    std::span<const int16_t> result_formats;
    // Without rows the result formats stay an empty span.
    if (with_rows) result_formats = desc.result_formats;
    built = out.Bind("", desc.name, params_.formats, params_.values, result_formats);
  }
  if (built && describe_portal) built = out.Describe('P', "");
  // Executes the unnamed portal with a row limit of 0, which asks for every row.
  if (built) built = out.Execute("", 0);
  if (!built) {
    conn_->send_buffer().clear();
    return std::unexpected(ClientError(built.error().message()));
  }
  return {};
}

base::Status Session::BindExecute(const StatementDescription& desc, std::span<const Value> args,
                                  bool parse, bool describe_portal, Rows* rows, std::string* tag) {
  POSTS_TRY(AppendBindExecute(desc, args, parse, describe_portal, rows != nullptr));
  FrontendWriter(conn_->send_buffer()).Sync();
  // Without a portal Describe no RowDescription comes back, so the columns must come from the
  // stored description.
  if (rows != nullptr && !describe_portal) rows->SetColumns(desc.columns);
  POSTS_TRY(Send());
  Reply reply;
  reply.rows = rows;
  auto answered = ReadReply(reply);
  // The tag is moved out first, so the rows take it from `*tag` when given, because reply.tag is
  // empty after the move.
  if (tag != nullptr) *tag = std::move(reply.tag);
  if (rows != nullptr) rows->SetCommandTag(tag != nullptr ? *tag : reply.tag);
  return answered;
}

base::Status Session::MakePlan(std::string_view sql, std::span<const Value> args, bool pipelined,
                               StatementDescription& local, Plan& plan) {
  switch (mode_) {
    case QueryExecMode::kCacheStatement: {
      // This mode prepares statements under names, so it needs a cache to keep them.
      if (!statements_.enabled()) {
        return std::unexpected(
            ClientError("the cache_statement mode cannot be used with a disabled statement cache "
                        "(statement_cache_capacity 0)"));
      }
      const StatementDescription* desc = statements_.Get(sql);
      if (desc == nullptr) {
        StatementDescription prepared;
        // A cache miss prepares the statement under a new name, which costs one exchange before
        // the statement itself runs.
        POSTS_TRY(Describe(NextStatementName(), sql, prepared));
        if (auto fits = CheckFits(prepared, args); !fits) {
          // Prepared on the server but never cached: closed before the next statement.
          statements_.Discard(std::move(prepared.name));
          return fits;
        }
        desc = statements_.Put(std::move(prepared));
      }
      // The named statement already exists on the server, so only Bind and Execute are needed.
      plan = {desc, /*parse=*/false, /*describe_portal=*/false};
      return {};
    }
    case QueryExecMode::kCacheDescribe: {
      if (!descriptions_.enabled()) {
        return std::unexpected(
            ClientError("the cache_describe mode cannot be used with a disabled description cache "
                        "(description_cache_capacity 0)"));
      }
      const StatementDescription* desc = descriptions_.Get(sql);
      if (desc == nullptr) {
        StatementDescription described;
        POSTS_TRY(Describe("", sql, described));
        // Described unnamed, so a misfit leaves nothing on the server to close and is simply not
        // cached.
        POSTS_TRY(CheckFits(described, args));
        desc = descriptions_.Put(std::move(described));
      }
      // Sent unnamed with the cached parameter types; the portal's own description tells how
      // the values came, so a table changed since does not mislead the decoding.
      plan = {desc, /*parse=*/true, /*describe_portal=*/true};
      return {};
    }
    case QueryExecMode::kDescribeExec:
      // The unnamed statement is prepared and described, then bound and executed; after a
      // pipelined "begin" (which replaced it) it is parsed again with the described types.
      POSTS_TRY(Describe("", sql, local));
      // Alone, the unnamed statement Describe just prepared is bound as it stands.
      plan = {&local, /*parse=*/pipelined, /*describe_portal=*/pipelined};
      return {};
    case QueryExecMode::kExec:
      // Parameter types from the values themselves, results in text.
      local.name.clear();
      local.sql.assign(sql);
      local.param_oids.clear();
      local.param_oids.reserve(args.size());
      // Each type comes from the argument's value alone, so no Describe round trip is needed.
      for (const Value& arg : args) local.param_oids.push_back(ParamOidFor(arg));
      plan = {&local, /*parse=*/true, /*describe_portal=*/true};
      return {};
    case QueryExecMode::kSimpleProtocol:
      break;
  }
  // Reached only in simple_protocol mode, whose callers take the inlined path before planning.
  return std::unexpected(ClientError("the simple_protocol mode has no extended plan"));
}

void Session::ForgetAfterFailure(std::string_view sql, bool with_rows, const base::Error& error) {
  const ServerError* server = AsServerError(error);
  // Only server reports change the caches; client errors leave them as they are.
  if (server == nullptr) return;
  if (mode_ == QueryExecMode::kCacheStatement) {
    // The server refuses a prepared statement whose result type changed (a table was altered):
    // it is prepared afresh next time.
    if (with_rows && server->code == kCachedPlanChanged) statements_.Invalidate(sql);
  } else if (mode_ == QueryExecMode::kCacheDescribe) {
    // Any server error drops the description, so the next run describes the statement again.
    descriptions_.Remove(sql);
  }
}

base::Status Session::Run(std::string_view sql, std::span<const Value> args, Rows* rows,
                          std::string* tag) {
  // Dropped statements are closed first, while the connection may still be idle.
  POSTS_TRY(ClosePendingStatements());
  // No rows and no arguments always go as one simple query, whatever the mode, which also allows
  // several statements in the text.
  if (rows == nullptr && args.empty()) return RunSimple(sql, nullptr, tag);
  if (mode_ == QueryExecMode::kSimpleProtocol) return RunInlined(sql, args, rows, tag);
  StatementDescription local;
  Plan plan;
  POSTS_TRY(MakePlan(sql, args, /*pipelined=*/false, local, plan));
  auto ran = BindExecute(*plan.desc, args, plan.parse, plan.describe_portal, rows, tag);
  // The cache is corrected after the failure, but the error is still returned unchanged.
  if (!ran) ForgetAfterFailure(sql, rows != nullptr, ran.error());
  return ran;
}

base::Result<CommandTag> Session::Exec(std::string_view sql, std::span<const Value> args) {
  CommandTag tag;
  POSTS_TRY(Run(sql, args, nullptr, &tag.text));
  return tag;
}

base::Status Session::Query(std::string_view sql, std::span<const Value> args, Rows& rows) {
  // Cleared first so that a failure never leaves the previous result in `rows`.
  rows.Clear();
  return Run(sql, args, &rows, nullptr);
}

}  // namespace pg
