#include "pg/pool.h"

#include <utility>

namespace pg {

base::Result<std::unique_ptr<Connection>> Pool::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  // Connecting takes round trips: never under the lock.
  return Connection::Connect(config_);
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  if (!conn || conn->is_closed()) return;
  if (conn->transaction_status() == 'I') {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  conn->Close();
}

size_t Pool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace pg
