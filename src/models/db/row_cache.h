#pragma once
// Rows read on every message of a conversation (the agent, the visitor's
// name and place) served from memory instead of a round trip each time.
//
// Every write the query builder sends says what it touches (`Write`: table,
// columns, the row when an `id` = N term must hold); a write to a cache's table
// that may touch one of its columns forgets that row (or all of the cache's
// rows when no single row is certain) after the statement, and once more after
// its transaction committed. A load that overlapped such a write is not kept. Rows live at most
// `row_cache_seconds` (default 30; 0 turns the caches off), which bounds what a change made outside
// this process (by hand, by another program) can leave stale.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/value.h"

namespace models {

// What a write statement may change, as the builder that made it knows it.
struct Write {
  std::string table;                 // "*": any table
  std::vector<std::string> columns;  // the columns an UPDATE sets (lower case); empty: any
  bool adds_only = false;            // a plain INSERT: it only adds rows
  std::optional<int64_t> id;         // the one row it can reach, by `id`

  static Write Anything() { return Write{"*", {}, false, std::nullopt}; }
};

class RowCache {
 public:
  // `columns`: the columns the cached rows hold (lower case); empty: all of them.
  RowCache(std::string table, std::vector<std::string> columns);
  ~RowCache();
  RowCache(const RowCache&) = delete;
  RowCache& operator=(const RowCache&) = delete;

  // The row with this key, from memory or from `load`; an empty row (none
  // found, or the database failed) is handed back and not kept.
  utils::Row Get(int64_t key, const std::function<utils::Row()>& load);
  // The table's row with this `id`, its cached columns read through the builder.
  // A row that cannot be read is answered like a missing one, and not kept.
  utils::Row GetById(int64_t id);
  void Forget();
  void Forget(int64_t key);

  // Does a write of this shape make the cached rows doubtful?
  bool Touches(const Write& write) const;

 private:
  struct Entry {
    utils::Row row;
    uint64_t generation;
    int64_t expires;  // steady seconds
  };

  const std::string table_;
  const std::vector<std::string> columns_;
  const std::string select_list_;
  std::atomic<uint64_t> generation_{0};  // moves on when every row is forgotten
  std::mutex mu_;
  std::unordered_map<int64_t, Entry> rows_;
  // The keys of the latest single-row forgets, so that a load which overlapped
  // one of them is not kept.
  static constexpr size_t kRecent = 64;
  std::array<int64_t, kRecent> recent_{};
  uint64_t forgets_ = 0;
};

// Forgets what the caches hold that this write may have changed.
void NoteWrite(const Write& write);
// Empties every cache (a new database registration).
void ForgetAllRowCaches();

}  // namespace models
