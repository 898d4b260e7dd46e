// Opening DB: configuration, pool, ping, and the error entry of a failed open.
#include <utility>

#include "orm/db.h"
#include "pg/client_error.h"
#include "pg/pool.h"
#include "pg/settings/conn_config.h"

namespace orm {

DB::DB(pg::ConnConfig config, const StatementLog& log)
    : pool_(std::make_unique<pg::Pool>(std::move(config))), log_(log) {}

DB::~DB() = default;

base::Result<std::unique_ptr<DB>> DB::Open(std::string conn_string, const StatementLog& log,
                                           std::source_location caller) {
  auto fail = [&](const base::Error& error) {
    log.Error(Location(caller), "failed to initialize database, got error " + error.message());
    return std::unexpected(error);
  };
  auto config = pg::ParseConfig(conn_string);
  if (!config) return fail(config.error());
  auto db = std::make_unique<DB>(std::move(*config), log);
  db->conn_string_ = std::move(conn_string);
  if (auto pinged = db->Ping(); !pinged) return fail(pinged.error());
  return db;
}

base::Status DB::Ping() {
  POSTS_TRY_ASSIGN(std::unique_ptr<pg::Session> session, pool_->Acquire());
  if (auto answered = session->Exec("-- ping", {}); !answered) {
    session->Close();
    return std::unexpected(pg::ClientError(std::string(pg::kBadConnectionText)));
  }
  pool_->Release(std::move(session));
  return {};
}

}  // namespace orm
