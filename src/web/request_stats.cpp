/*
 * Counts answered requests per route and status under a mutex, and feeds two latency histograms
 * for the total time and for the worker wait. Write emits each family header before its samples
 * for a metrics scrape.
 */
#include "web/request_stats.h"

#include <string>

namespace web {

namespace {
double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}
}  // namespace

RequestStats::RequestStats()
    : latency_(utils::metrics::LatencyBounds()), queued_(utils::metrics::LatencyBounds()) {}

// The map stores the route as a string_view and does not copy it, which is why the route must
// outlive scrapes. The lock covers only the map, and the histogram is fed outside it.
void RequestStats::Answered(std::string_view route, unsigned status,
                            std::chrono::steady_clock::duration took) {
  {
    std::lock_guard lock(mu_);
    ++answered_[{route, status}];
  }
  latency_.Observe(Seconds(took));
}

void RequestStats::Queued(std::chrono::steady_clock::duration waited) {
  queued_.Observe(Seconds(waited));
}

void RequestStats::Write(utils::metrics::Exposition& out) const {
  out.Family("velinor_http_requests_total", "counter",
             "HTTP requests answered, by route and status.");
  {
    std::lock_guard lock(mu_);
    // The map orders samples by route, then by status.
    for (const auto& [key, n] : answered_) {
      const std::string status = std::to_string(key.second);
      out.Sample("velinor_http_requests_total", {{"route", key.first}, {"status", status}},
                 static_cast<double>(n));
    }
  }
  out.Family("velinor_http_request_seconds", "histogram",
             "Time from a request read to its answer ready, the wait for a worker included.");
  latency_.Write(out, "velinor_http_request_seconds");
  out.Family("velinor_http_worker_wait_seconds", "histogram",
             "Time a request waited for a request worker.");
  queued_.Write(out, "velinor_http_worker_wait_seconds");
}

RequestStats& Requests() {
  // Never destroyed: workers may still answer while the process exits.
  static RequestStats* stats = new RequestStats;
  return *stats;
}

}  // namespace web
