#include "web/ws/limits.h"

#include <algorithm>

namespace web::ws {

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

AddressSlots& WsAddressSlots() {
  // Never destroyed: sessions may give their slot back while the process exits.
  static AddressSlots& slots = *new AddressSlots;
  return slots;
}

}  // namespace web::ws
