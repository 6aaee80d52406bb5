#pragma once
// What the server answered, for /metrics: requests by route and status, the
// time from a request's last byte read to its answer ready (its wait for a
// worker included), and the wait for a worker on its own.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "utils/metrics.h"

namespace web {

class RequestStats {
 public:
  RequestStats();
  // `route` must outlive the process's scrapes: a route name the router owns
  // or one of the kRoute names (web/context.h).
  void Answered(std::string_view route, unsigned status, std::chrono::steady_clock::duration took);
  void Queued(std::chrono::steady_clock::duration waited);
  void Write(utils::metrics::Exposition& out) const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string_view, unsigned>, uint64_t> answered_;
  utils::metrics::Histogram latency_;
  utils::metrics::Histogram queued_;
};

// The process's; its numbers join /metrics when the server starts.
RequestStats& Requests();

}  // namespace web
