// The per-connection caches of statement descriptions, keyed by SQL text and ordered by recency of
// use: StatementCache (statements prepared on the server under "stmtcache_N" names, whose dropped
// and evicted names wait to be closed) and DescriptionCache (descriptions only, for statements
// sent unnamed). Neither is thread-safe: a connection's caches belong to whoever holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pg/rows.h"

namespace pg {

// What the server told about one statement, and how its results are asked for.
struct StatementDescription {
  std::string name;  // server-side name; empty for the unnamed statement
  std::string sql;
  std::vector<uint32_t> param_oids;
  // The result columns, each with the format its values are requested in (result_formats).
  std::shared_ptr<const std::vector<Column>> columns;
  std::vector<int16_t> result_formats;  // one per column: binary for the types decoded in binary
};

// The format in which results of `type_oid` are requested: binary for bool, bytea, cid, date,
// float4, float8, int2, int4, int8, oid, timestamp, timestamptz and xid, text for all others.
int16_t ResultFormatFor(uint32_t type_oid);
// Sets the description's columns from a RowDescription's, with the formats in which their values
// are requested (also in `result_formats`).
void SetColumns(StatementDescription& desc, std::vector<Column> columns);

// "stmtcache_" and the next number of the process-wide counter (1, 2, ...). Thread-safe.
std::string NextStatementName();

// A least-recently-used map from SQL text to descriptions, with a fixed capacity.
class DescriptionLru {
 public:
  explicit DescriptionLru(int32_t capacity)
      : capacity_(capacity > 0 ? static_cast<size_t>(capacity) : 0) {}
  DescriptionLru(const DescriptionLru&) = delete;
  DescriptionLru& operator=(const DescriptionLru&) = delete;

  bool enabled() const { return capacity_ > 0; }
  size_t size() const { return entries_.size(); }
  size_t capacity() const { return capacity_; }

  // The entry for `sql`, now the most recently used; null when absent. The pointer stays valid
  // until the entry is removed or evicted.
  const StatementDescription* Get(std::string_view sql);
  // Adds `desc` (keyed by its sql) as the most recently used entry, replacing one with the same
  // text. When that makes the cache exceed its capacity the least recently used entry is evicted
  // and handed to `evicted` when given. The cache must be enabled.
  const StatementDescription* Put(StatementDescription desc,
                                  std::vector<std::string>* evicted_names = nullptr);
  // Removes the entry for `sql`; returns its name when there was one.
  bool Remove(std::string_view sql, std::string* name = nullptr);

 private:
  using Entry = std::unique_ptr<StatementDescription>;
  size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys view entries
};

// Statements prepared on the server. Names of dropped and evicted statements wait in
// pending_closes() until the connection sends their Close messages.
class StatementCache {
 public:
  explicit StatementCache(int32_t capacity) : lru_(capacity) {}

  bool enabled() const { return lru_.enabled(); }
  size_t size() const { return lru_.size(); }
  const StatementDescription* Get(std::string_view sql) { return lru_.Get(sql); }
  // Caches a statement prepared under desc.name; may evict (and queue for closing) the least
  // recently used one.
  const StatementDescription* Put(StatementDescription desc) {
    return lru_.Put(std::move(desc), &pending_closes_);
  }
  // Drops the statement for `sql` (after SQLSTATE 0A000) and queues its name for closing.
  void Invalidate(std::string_view sql);
  // Queues a statement prepared under `name` but never cached for closing.
  void Discard(std::string name) { pending_closes_.push_back(std::move(name)); }

  const std::vector<std::string>& pending_closes() const { return pending_closes_; }
  void ClearPendingCloses() { pending_closes_.clear(); }

 private:
  DescriptionLru lru_;
  std::vector<std::string> pending_closes_;
};

}  // namespace pg
