// The connection pool under DB: connections opened on demand with one shared configuration, and
// at most kMaxIdle idle ones kept open for reuse. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "pg/conn_config.h"
#include "pg/connection.h"

namespace pg {

class Pool {
 public:
  static constexpr size_t kMaxIdle = 2;

  // Opens nothing yet.
  explicit Pool(ConnConfig config) : config_(std::move(config)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const ConnConfig& config() const { return config_; }

  // The most recently returned idle connection, or a new one (Connection::Connect) when none is
  // idle. The caller holds it alone until it gives it back with Release.
  [[nodiscard]] base::Result<std::unique_ptr<Connection>> Acquire();

  // Takes a connection back: kept when it is open, idle on the server and fewer than kMaxIdle are
  // kept; closed otherwise.
  void Release(std::unique_ptr<Connection> conn);

  size_t idle_count() const;

 private:
  const ConnConfig config_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently returned last
};

}  // namespace pg
