#pragma once
// One TitleIndex per tenant, built on first use and kept while it is used.
//
// Readers (request workers, side work) share an index through a shared_ptr
// and never wait for a build of another tenant. A tenant's entries changing
// makes the next reader build afresh: `Forget` drops the index, and a build
// that was running when Forget came is handed to its own caller but not kept,
// since it may have read the entries from before the change.
//
// Memory stays bounded: at most `max_tenants` indexes are kept (the least
// recently used goes first), and an index older than `max_age` is dropped, so
// a tenant without traffic does not pin its index for ever and a change made
// to the entries outside the server is seen within that time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "models/chatRobot/title_index.h"

namespace models::chatRobot {

class TitleIndexCache {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    size_t max_tenants = 1000;
    std::chrono::seconds max_age{600};
    TitleIndex::Options index = {};
  };
  // The tenant's entries, or nothing when they cannot be read now.
  using Loader = std::function<std::optional<std::vector<TitleIndex::Entry>>(int64_t tenant)>;

  explicit TitleIndexCache(Options options, std::function<Clock::time_point()> now = Clock::now)
      : options_(options), now_(std::move(now)) {}

  // The tenant's index; built through `load` when there is none (one build per
  // tenant at a time: readers that arrive meanwhile wait for it). Null when
  // `load` fails; nothing is kept then.
  std::shared_ptr<const TitleIndex> Get(int64_t tenant, const Loader& load);
  // The tenant's entries changed.
  void Forget(int64_t tenant);
  // Indexes kept now.
  size_t size() const;

 private:
  struct Slot {
    std::mutex build;  // held while the tenant's index is built
    std::shared_ptr<const TitleIndex> index;
    Clock::time_point built{};
    Clock::time_point used{};
    uint64_t generation = 0;  // raised by Forget
  };

  // With mu_ held.
  std::shared_ptr<const TitleIndex> Fresh(Slot& slot, Clock::time_point now) const;
  void Trim(Clock::time_point now);

  const Options options_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<int64_t, std::shared_ptr<Slot>> slots_;
  uint64_t generations_ = 0;  // never reused, even across a slot dropped and made again
};

}  // namespace models::chatRobot
