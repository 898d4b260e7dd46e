/*
 * Hands out sessions: Acquire pops the newest idle session and checks it outside the mutex, Open
 * always connects anew, and Release keeps only sessions the server reports idle, up to kMaxIdle.
 * Run combines them to retry work whose connection proved bad.
 */
#include "pg/pool.h"

#include <chrono>
#include <utility>

#include "base/function_ref.h"
#include "pg/client_error.h"

namespace pg {

base::Result<std::unique_ptr<Session>> Pool::Open() {
  POSTS_TRY_ASSIGN(std::unique_ptr<Connection> conn, Connection::Connect(config_));
  return std::make_unique<Session>(std::move(conn), config_);
}

base::Result<std::unique_ptr<Session>> Pool::Acquire() {
  for (;;) {
    std::unique_ptr<Session> session;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) break;
      session = std::move(idle_.back());
      idle_.pop_back();
    }
    // The check reads from the socket: never under the lock.
    if (session->CheckAlive(std::chrono::steady_clock::now())) return session;
    session->Close();
  }
  // Connecting takes round trips: never under the lock either.
  return Open();
}

void Pool::Release(std::unique_ptr<Session> session) {
  if (!session || session->is_closed()) return;
  // 'I' is the server's report that no transaction is open. A session inside a transaction, or in
  // a failed one, is closed rather than pooled.
  if (session->transaction_status() == 'I') {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(session));
      return;
    }
  }
  session->Close();
}

base::Status Pool::Run(base::FunctionRef<base::Status(Session&)> work) {
  base::Status result;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    // The last try skips the pool. With kTries at 3, tries 1 and 2 may reuse idle sessions, and
    // try 3 always connects anew.
    auto session = attempt < kTries ? Acquire() : Open();
    if (!session) return std::unexpected(std::move(session).error());
    result = work(**session);
    // Success and any error other than a bad connection end the loop. The session goes back
    // through Release, which closes it unless it is idle.
    if (result || !IsBadConn(result.error())) {
      Release(std::move(*session));
      return result;
    }
    (*session)->Close();
  }
  return result;
}

size_t Pool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace pg
