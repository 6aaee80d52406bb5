#pragma once
// What one peer may cost the hub: frames per second (a token bucket per
// connection) and live connections per client address. Both are kept small:
// tens of thousands of idle connections carry them.
#include <chrono>
#include <cstdint>

#include "web/address_slots.h"

namespace web::ws {

// `burst` frames at once, refilled at `rate` per second. The bucket is kept as
// the moment it will be full again, so it costs one integer per connection
// and the clock is the caller's (tests pass their own times).
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes one token at `now`; false when the bucket is empty.
  bool Take(Clock::time_point now, int64_t rate, int64_t burst);

 private:
  int64_t full_at_ns_ = 0;
};

// The process's WebSocket connections by client address.
AddressSlots& WsAddressSlots();

}  // namespace web::ws
