#include "initializers/database.h"

#include <cstdlib>

#include "base/log.h"

namespace initializers {

orm::DB* DB = nullptr;

void LoadDatabase() {
  static const orm::StatementLog statement_log;  // standard output, level warn, colours
  const char* url = std::getenv("DB_URL");
  auto db = orm::DB::Open(url != nullptr ? url : "", statement_log);
  if (!db) base::Fatal("Failed to connect database");
  DB = db->release();
}

}  // namespace initializers
