#include "models/chatRobot/title_index_cache.h"

#include <algorithm>

namespace models::chatRobot {

std::shared_ptr<const TitleIndex> TitleIndexCache::Fresh(Slot& slot, Clock::time_point now) const {
  if (!slot.index || now - slot.built >= options_.max_age) return nullptr;
  slot.used = now;
  return slot.index;
}

std::shared_ptr<const TitleIndex> TitleIndexCache::Get(int64_t tenant, const Loader& load) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    std::shared_ptr<Slot>& s = slots_[tenant];
    if (!s) {
      s = std::make_shared<Slot>();
      s->generation = ++generations_;
      s->used = now;
    }
    if (auto index = Fresh(*s, now)) return index;
    slot = s;
  }

  // One build per tenant: a burst of questions to a tenant nobody asked for a
  // while reads its entries once.
  std::lock_guard building(slot->build);
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (auto index = Fresh(*slot, now_())) return index;
    generation = slot->generation;
  }
  std::optional<std::vector<TitleIndex::Entry>> entries = load(tenant);
  if (!entries) return nullptr;
  auto index = std::make_shared<TitleIndex>(options_.index);
  index->Build(std::move(*entries));

  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  auto it = slots_.find(tenant);
  // Kept only when no change came (and the slot was not dropped) meanwhile.
  if (it != slots_.end() && it->second == slot && slot->generation == generation) {
    slot->index = index;
    slot->built = slot->used = now;
  }
  Trim(now);
  return index;
}

void TitleIndexCache::Forget(int64_t tenant) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(tenant);
  if (it == slots_.end()) return;
  it->second->index.reset();
  it->second->generation = ++generations_;
}

size_t TitleIndexCache::size() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [tenant, slot] : slots_) n += slot->index != nullptr;
  return n;
}

void TitleIndexCache::Trim(Clock::time_point now) {
  // Whatever has aged out goes: an index past its age, a slot unused as long.
  std::erase_if(slots_, [&](const auto& kv) {
    const Slot& s = *kv.second;
    return s.index ? now - s.built >= options_.max_age : now - s.used >= options_.max_age;
  });
  if (slots_.size() <= options_.max_tenants) return;
  // Then the least recently used, down to the limit.
  std::vector<std::pair<Clock::time_point, int64_t>> by_use;
  by_use.reserve(slots_.size());
  for (const auto& [tenant, slot] : slots_) by_use.emplace_back(slot->used, tenant);
  const size_t excess = slots_.size() - options_.max_tenants;
  std::nth_element(by_use.begin(), by_use.begin() + static_cast<std::ptrdiff_t>(excess - 1),
                   by_use.end());
  for (size_t i = 0; i < excess; ++i) slots_.erase(by_use[i].second);
}

}  // namespace models::chatRobot
