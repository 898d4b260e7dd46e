// The connection pool under DB: connections opened on demand with one shared configuration (no
// limit on how many are open), at most kMaxIdle idle ones kept for reuse, each checked for life
// when taken again, and the retry of statements whose connection proved unusable before anything
// was sent. Thread-safe; a connection serves one caller at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"
#include "pg/session.h"
#include "pg/settings/conn_config.h"

namespace pg {

class Pool {
 public:
  static constexpr size_t kMaxIdle = 2;
  static constexpr int kTries = 3;

  // Opens nothing yet.
  explicit Pool(ConnConfig config) : config_(std::move(config)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const ConnConfig& config() const { return config_; }

  // The most recently returned idle connection that passes its liveness check (the others found
  // dead on the way are closed), or a new one when none is idle. The caller holds it alone until
  // it gives it back with Release.
  base::Result<std::unique_ptr<Session>> Acquire();
  // Always a new connection.
  base::Result<std::unique_ptr<Session>> Open();

  // Takes a connection back: kept when it is open, the server reported it idle and fewer than
  // kMaxIdle are kept; closed otherwise.
  void Release(std::unique_ptr<Session> session);

  // Runs `work` on a connection and gives it back. When `work` fails with kBadConnKind (nothing
  // was sent), that connection is dropped and `work` runs again: three tries in all, the first two
  // on a pooled or new connection, the third on a new one. Returns the last try's result.
  base::Status Run(base::FunctionRef<base::Status(Session&)> work);

  size_t idle_count() const;

 private:
  const ConnConfig config_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_;  // most recently returned last
};

}  // namespace pg
