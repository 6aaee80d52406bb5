/*
 * Keeps per-table rows in memory and drops them when a write may have changed them. Each RowCache
 * enters a process-wide registry when built and leaves it when destroyed. NoteWrite walks that
 * registry under its lock, asks each cache whether the write touches it, and forgets one key or
 * the whole cache. Get serves an entry only while its generation matches and it has not expired.
 * Otherwise it loads the row and keeps it only if no whole-cache forget and no forget of that key
 * happened during the load.
 */
#include "models/db/row_cache.h"

#include <algorithm>
#include <chrono>

#include "models/db/db.h"
#include "utils/settings.h"

namespace models {
namespace {

// More rows than this and the cache starts over: it holds the conversations of
// the moment, not the tables.
constexpr size_t kMaxRows = 100000;

int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Registry {
  std::mutex mu;
  std::vector<RowCache*> caches;
};

Registry& Caches() {
  static Registry* registry = new Registry;  // caches may outlive static destruction
  return *registry;
}

std::string SelectList(const std::vector<std::string>& columns) {
  std::string out;
  // Names are joined with commas, so {"name","city"} gives "name,city"; no columns gives "*", so
  // GetById reads the whole row.
  for (const auto& c : columns) out += (out.empty() ? "" : ",") + c;
  return out.empty() ? "*" : out;
}

}  // namespace

RowCache::RowCache(std::string table, std::vector<std::string> columns)
    : table_(std::move(table)), columns_(std::move(columns)), select_list_(SelectList(columns_)) {
  std::lock_guard lock(Caches().mu);
  Caches().caches.push_back(this);
}

RowCache::~RowCache() {
  std::lock_guard lock(Caches().mu);
  auto& all = Caches().caches;
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

bool RowCache::Touches(const Write& write) const {
  if (write.adds_only) return false;  // new rows: nothing cached can be one of them
  if (write.table != "*" && write.table != table_) return false;
  // An empty column list on either side means "any column", so the write is counted as touching.
  if (write.columns.empty() || columns_.empty()) return true;
  return std::any_of(write.columns.begin(), write.columns.end(), [&](const std::string& c) {
    return std::find(columns_.begin(), columns_.end(), c) != columns_.end();
  });
}

utils::Row RowCache::GetById(int64_t id) {
  return Get(id, [this, id] {
    return DB().M(table_).Field(select_list_).Where("id", id).Find().value_or_empty();
  });
}

utils::Row RowCache::Get(int64_t key, const std::function<utils::Row()>& load) {
  const int64_t ttl = utils::GetSettings().row_cache_seconds;
  // A setting of zero or less bypasses the cache, and nothing is stored.
  if (ttl <= 0) return load();
  const int64_t now = SteadySeconds();
  {
    std::lock_guard lock(mu_);
    auto it = rows_.find(key);
    if (it != rows_.end()) {
      if (it->second.generation == generation_.load() && it->second.expires > now)
        return it->second.row;
      rows_.erase(it);
    }
  }
  // Taken before the read: a write that lands during it is seen afterwards and
  // the row is not kept.
  uint64_t generation, forgets;
  {
    std::lock_guard lock(mu_);
    generation = generation_.load();
    forgets = forgets_;
  }
  utils::Row row = load();
  if (row.empty()) return row;
  std::lock_guard lock(mu_);
  // More than kRecent single-row forgets during the load means the ring has wrapped and
  // overlapping keys can't be checked. For example, 10 forgets before and 80 after gives 70 > 64,
  // so the row is not kept.
  if (generation != generation_.load() || forgets_ - forgets > kRecent) return row;
  // Only the ring slots written since the load began are scanned.
  for (uint64_t i = forgets; i < forgets_; ++i)
    if (recent_[i % kRecent] == key) return row;
  // At capacity everything is dropped rather than evicting single entries.
  if (rows_.size() >= kMaxRows) rows_.clear();
  rows_[key] = Entry{row, generation, now + ttl};
  return row;
}

void RowCache::Forget() {
  std::lock_guard lock(mu_);
  // The new generation makes any load already in flight decline to store its row.
  generation_.fetch_add(1);
  rows_.clear();
}

void RowCache::Forget(int64_t key) {
  std::lock_guard lock(mu_);
  rows_.erase(key);
  recent_[forgets_ % kRecent] = key;
  ++forgets_;
}

void NoteWrite(const Write& write) {
  std::lock_guard lock(Caches().mu);
  for (RowCache* cache : Caches().caches) {
    if (!cache->Touches(write)) continue;
    // A known id on a named table forgets just that key; a wildcard table or a write without an id
    // empties the cache.
    if (write.id && write.table != "*")
      cache->Forget(*write.id);
    else
      cache->Forget();
  }
}

void ForgetAllRowCaches() {
  std::lock_guard lock(Caches().mu);
  for (RowCache* cache : Caches().caches) cache->Forget();
}

}  // namespace models
