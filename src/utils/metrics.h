#pragma once
// Numbers the process reports about itself, in the Prometheus text format
// (version 0.0.4): counters and histograms that code updates as it runs, and
// collectors that read a gauge (a queue's depth, a table's size) when the
// numbers are asked for. Knows nothing of what is counted; the rooms that own
// a number register it at start-up.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils::metrics {

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// A label value as the text format needs it: \ " and newline escaped.
std::string EscapeLabel(std::string_view value);
// A sample value: integers without a fraction, others shortest round-trip, "+Inf".
std::string FormatValue(double value);

// The text of one scrape, family by family.
class Exposition {
 public:
  // Starts a family: its # HELP and # TYPE lines (type: counter, gauge, histogram).
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }
  // A family of one unlabelled sample.
  void Single(std::string_view name, std::string_view type, std::string_view help, double value) {
    Family(name, type, help);
    Sample(name, value);
  }
  const std::string& Text() const { return out_; }

 private:
  std::string out_;
};

// Observations in fixed buckets (upper bounds, ascending), without a lock.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double value);
  // The _bucket (cumulative, le="+Inf" last), _sum and _count samples of
  // `name`, under the family the caller started.
  void Write(Exposition& out, std::string_view name, const Labels& labels = {}) const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, and one past the last
  std::atomic<double> sum_{0};
};

// Seconds from a millisecond up to ten seconds, for request-like durations.
std::vector<double> LatencyBounds();

// What a scrape asks: each collector writes its families.
using Collector = std::function<void(Exposition&)>;
// Adds a collector for the life of the process; scrapes run them in the order
// they were added.
void Register(Collector collector);
// Every registered collector's families.
std::string Render();

}  // namespace utils::metrics
