// The connect procedure: address expansion, the attempts with their deadlines, the stop rule, the
// session check of target_session_attrs with the prefer-standby fallback, and the failure text.
#include <optional>
#include <utility>

#include "pg/connection.h"
#include "pg/connection_opener.h"

namespace pg {
namespace {

constexpr char kSessionCheckFailure[] = "failed to validate new connection";

base::Error ConnectError(const ConnConfig& config, const AttemptFailure& failure) {
  std::string text = "failed to connect to `host=";
  text.append(config.attempts.empty() ? "" : config.attempts.front().host)
      .append(" user=")
      .append(config.user)
      .append(" database=")
      .append(config.database)
      .append("`: ")
      .append(failure.failure);
  if (failure.reason) text.append(" (").append(failure.reason->message()).append(")");
  return base::Error(std::move(text), kConnectErrorKind);
}

struct SessionCheckResult {
  std::optional<AttemptFailure> failure;
  // The server failed only its standby test (the prefer-standby fallback may take it).
  bool standby_only = false;
};

SessionCheckResult CheckSession(Connection& conn, SessionCheck check) {
  if (check == SessionCheck::kAny) return {};
  bool read_only_query = check == SessionCheck::kReadWrite || check == SessionCheck::kReadOnly;
  auto result = conn.SimpleQuery(read_only_query ? "show transaction_read_only"
                                                 : "select pg_is_in_recovery()");
  if (!result) return {AttemptFailure{kSessionCheckFailure, std::move(result).error()}};
  std::string value;
  if (!result->rows.empty() && !result->rows[0].empty() && result->rows[0][0]) {
    value = *result->rows[0][0];
  }
  const char* reason = nullptr;
  bool standby_only = false;
  switch (check) {
    case SessionCheck::kReadWrite:
      if (value == "on") reason = "read only connection";
      break;
    case SessionCheck::kReadOnly:
      if (value != "on") reason = "connection is not read only";
      break;
    case SessionCheck::kPrimary:
      if (value == "t") reason = "server is in standby mode";
      break;
    case SessionCheck::kStandby:
    case SessionCheck::kPreferStandby:
      if (value != "t") {
        reason = "server is not in hot standby mode";
        standby_only = check == SessionCheck::kPreferStandby;
      }
      break;
    case SessionCheck::kAny:
      break;
  }
  if (reason == nullptr) return {};
  return {AttemptFailure{kSessionCheckFailure, base::Error(reason)}, standby_only};
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Connection::Connect(const ConnConfig& config) {
  auto targets = ExpandAttempts(config.attempts);
  if (!targets) {
    return std::unexpected(
        ConnectError(config, AttemptFailure{"hostname resolving error", targets.error()}));
  }
  auto fresh_deadline = [&]() -> Deadline {
    if (config.connect_timeout.count() == 0) return std::nullopt;
    return Clock::now() + config.connect_timeout;
  };

  std::optional<AttemptFailure> last_failure;
  const DialTarget* standby_fallback = nullptr;
  bool stopped = false;
  Deadline deadline;
  for (size_t i = 0; i < targets->size(); ++i) {
    const DialTarget& target = (*targets)[i];
    // Consecutive attempts on one host share a deadline; a new host gets a fresh one.
    if (i == 0 || target.host != (*targets)[i - 1].host) deadline = fresh_deadline();
    auto conn = ConnectionOpener::Open(config, target, deadline);
    if (!conn) {
      stopped = conn.error().ends_procedure;
      last_failure = std::move(conn).error();
      if (stopped) break;
      continue;
    }
    (*conn)->SetDeadline(deadline);
    SessionCheckResult check = CheckSession(**conn, config.target_session_attrs);
    (*conn)->SetDeadline(std::nullopt);
    if (!check.failure) return std::move(*conn);
    (*conn)->Close();
    if (check.standby_only) standby_fallback = &target;
    last_failure = std::move(check.failure);
  }

  if (standby_fallback != nullptr && !stopped) {
    // prefer-standby: no standby answered, so take the last server that failed only that test.
    auto conn = ConnectionOpener::Open(config, *standby_fallback, fresh_deadline());
    if (conn) return std::move(*conn);
    last_failure = std::move(conn).error();
  }
  return std::unexpected(ConnectError(config, *last_failure));
}

}  // namespace pg
