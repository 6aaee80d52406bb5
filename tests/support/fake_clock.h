#pragma once
// A clock a test moves by hand, for what counts over time (utils::SlidingWindow).
#include <chrono>

#include "utils/rate_limit.h"

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  utils::SlidingWindow::Clock fn() {
    return [this] { return now; };
  }
};
