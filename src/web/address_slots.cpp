#include "web/address_slots.h"

namespace web {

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

}  // namespace web
