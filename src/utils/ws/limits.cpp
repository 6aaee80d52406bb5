#include "utils/ws/limits.h"

#include <algorithm>

namespace utils::ws {

bool TokenBucket::Take(Clock::time_point now, int64_t rate, int64_t burst) {
  const int64_t interval = 1'000'000'000 / std::clamp<int64_t>(rate, 1, 1'000'000'000);
  const int64_t depth = std::clamp<int64_t>(burst, 1, 1'000'000);
  const int64_t t =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Tokens left at t: depth - (full_at - t) / interval, at most depth.
  const int64_t full_at = std::max(full_at_ns_, t);
  if (full_at - t > (depth - 1) * interval) return false;
  full_at_ns_ = full_at + interval;
  return true;
}

const std::string* AddressSlots::Acquire(const std::string& address, size_t cap) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = live_.try_emplace(address, 0);
  if (it->second >= cap) {
    if (fresh) live_.erase(it);
    return nullptr;
  }
  ++it->second;
  // A node's key stays where it is until the node is erased, which happens
  // only once its last holder has given it back.
  return &it->first;
}

void AddressSlots::Release(const std::string* slot) {
  if (!slot) return;
  std::lock_guard lock(mu_);
  auto it = live_.find(*slot);
  if (it == live_.end()) return;
  if (--it->second == 0) live_.erase(it);
}

size_t AddressSlots::Count(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(address);
  return it == live_.end() ? 0 : it->second;
}

AddressSlots& WsAddressSlots() {
  // Never destroyed: sessions may give their slot back while the process exits.
  static AddressSlots& slots = *new AddressSlots;
  return slots;
}

}  // namespace utils::ws
