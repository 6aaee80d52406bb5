#include "models/db/columns.h"

#include <chrono>
#include <map>
#include <mutex>

namespace models {
namespace {

using Clock = std::chrono::steady_clock;

// Column lists change only with a migration; a minute of staleness is covered
// by the refresh on unknown keys and on "unknown column" errors.
constexpr auto kColumnsMaxAge = std::chrono::seconds(60);
// Bound on the remembered non-column keys of one table, since form keys come from outside.
constexpr size_t kMaxKnownExtras = 256;

struct TableInfo {
  std::shared_ptr<const ColumnList> list;
  Clock::time_point fetched;
  bool pinned = false;
  // Names seen in statements that were not columns at the last fetch: they
  // do not trigger another refresh until the entry ages out.
  std::set<std::string, std::less<>> extras;
};

std::mutex cache_mu;
std::map<std::string, TableInfo, std::less<>> column_cache;

std::vector<std::string> UnknownKeys(const TableInfo& info, const std::vector<std::string>* keys) {
  std::vector<std::string> out;
  if (!keys) return out;
  for (const auto& k : *keys)
    if (!info.list->known.count(k) && !info.extras.count(k)) out.push_back(k);
  return out;
}

}  // namespace

std::shared_ptr<const ColumnList> CachedColumns(std::string_view table,
                                                const std::vector<std::string>* keys) {
  std::lock_guard lock(cache_mu);
  auto it = column_cache.find(table);
  if (it == column_cache.end()) return nullptr;
  const TableInfo& info = it->second;
  bool fresh = info.pinned || Clock::now() - info.fetched < kColumnsMaxAge;
  if (fresh && (info.pinned || UnknownKeys(info, keys).empty())) return info.list;
  return nullptr;
}

void RememberColumns(const std::string& table, std::shared_ptr<const ColumnList> list,
                     const std::vector<std::string>* keys) {
  TableInfo info;
  info.list = std::move(list);
  info.fetched = Clock::now();
  for (auto& k : UnknownKeys(info, keys))
    if (info.extras.size() < kMaxKnownExtras) info.extras.insert(std::move(k));
  std::lock_guard lock(cache_mu);
  column_cache.insert_or_assign(table, std::move(info));
}

void ForgetAllTableColumns() {
  std::lock_guard lock(cache_mu);
  column_cache.clear();
}

void SetTableColumnsForTest(std::string_view table, std::vector<std::string> columns,
                            std::string pk) {
  std::lock_guard lock(cache_mu);
  TableInfo info;
  auto list = std::make_shared<ColumnList>();
  list->known = {columns.begin(), columns.end()};
  list->names = std::move(columns);
  list->pk = std::move(pk);
  info.list = std::move(list);
  info.fetched = Clock::now();
  info.pinned = true;
  column_cache.insert_or_assign(std::string(table), std::move(info));
}

}  // namespace models
