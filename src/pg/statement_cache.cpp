/*
 * Keeps statement descriptions keyed by SQL text in least-recently-used order and chooses, per
 * result column, the binary or text format. DescriptionLru owns each description through a
 * unique_ptr in a list, most recent first, with an index whose string_view keys point into each
 * entry's own sql. StatementCache wraps it and gathers the names of replaced, invalidated and
 * evicted prepared statements in pending_closes for the connection to close. Names come from one
 * process-wide atomic counter.
 */
#include "pg/statement_cache.h"

#include <atomic>
#include <utility>

#include "base/check.h"

namespace pg {
namespace {

std::atomic<uint64_t> statement_counter{0};

}  // namespace

// 1 and 0 are the wire protocol's binary and text format codes.
int16_t ResultFormatFor(uint32_t type_oid) {
  switch (type_oid) {
    case oid::kBool:
    case oid::kBytea:
    case oid::kCid:
    case oid::kDate:
    case oid::kFloat4:
    case oid::kFloat8:
    case oid::kInt2:
    case oid::kInt4:
    case oid::kInt8:
    case oid::kOid:
    case oid::kTimestamp:
    case oid::kTimestamptz:
    case oid::kXid:
      return 1;
    default:
      return 0;
  }
}

// Each column's format is written both into result_formats and into the column itself, so the two
// always agree.
void SetColumns(StatementDescription& desc, std::vector<Column> columns) {
  desc.result_formats.resize(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    desc.result_formats[i] = ResultFormatFor(columns[i].type_oid);
    columns[i].format = desc.result_formats[i];
  }
  desc.columns = std::make_shared<const std::vector<Column>>(std::move(columns));
}

std::string NextStatementName() {
  // fetch_add returns the value before the increment, so the first name is "stmtcache_1".
  return "stmtcache_" + std::to_string(statement_counter.fetch_add(1) + 1);
}

const StatementDescription* DescriptionLru::Get(std::string_view sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return nullptr;
  // splice moves the node without invalidating iterators or the entry's address, so the index and
  // earlier returned pointers stay valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->get();
}

const StatementDescription* DescriptionLru::Put(StatementDescription desc,
                                                std::vector<std::string>* evicted_names) {
  POSTS_DCHECK(enabled());
  std::string replaced;
  // Removing first is needed because emplace does not overwrite an existing key: the old mapping
  // would otherwise survive and point at the stale entry. The replaced statement's name is queued
  // like an eviction.
  if (Remove(desc.sql, &replaced) && evicted_names != nullptr && !replaced.empty()) {
    evicted_names->push_back(std::move(replaced));
  }
  entries_.push_front(std::make_unique<StatementDescription>(std::move(desc)));
  // The key views the new entry's sql, which stays put because the description lives on the heap
  // behind its unique_ptr.
  index_.emplace(entries_.front()->sql, entries_.begin());
  while (entries_.size() > capacity_) {
    StatementDescription& oldest = *entries_.back();
    // The index entry goes first, since its key views oldest.sql; the name is moved out before
    // pop_back destroys the description.
    index_.erase(oldest.sql);
    if (evicted_names != nullptr && !oldest.name.empty()) {
      evicted_names->push_back(std::move(oldest.name));
    }
    entries_.pop_back();
  }
  return entries_.empty() ? nullptr : entries_.front().get();
}

bool DescriptionLru::Remove(std::string_view sql, std::string* name) {
  auto it = index_.find(sql);
  if (it == index_.end()) return false;
  auto entry = it->second;
  index_.erase(it);
  // The index entry is erased before the list node because its key views that node's sql.
  if (name != nullptr) *name = std::move((*entry)->name);
  entries_.erase(entry);
  return true;
}

void StatementCache::Invalidate(std::string_view sql) {
  std::string name;
  if (lru_.Remove(sql, &name) && !name.empty()) pending_closes_.push_back(std::move(name));
}

}  // namespace pg
