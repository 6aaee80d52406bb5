/*
 * Builds the Prometheus text exposition. Exposition appends HELP and TYPE lines and samples to one
 * string. Histogram counts observations in atomic buckets and writes them out as cumulative
 * samples. Collectors live in a process-wide registry and run in order during each Render.
 */
#include "utils/metrics.h"

#include <charconv>
#include <cmath>
#include <mutex>

namespace utils::metrics {

std::string EscapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers below 1e15 in magnitude are printed as integers, so 3.0 gives "3". Other values
  // use to_chars' shortest form, so 0.25 gives "0.25".
  if (value == std::floor(value) && std::fabs(value) < 1e15)
    return std::to_string(static_cast<int64_t>(value));
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::Sample(std::string_view name, const Labels& labels, double value) {
  out_.append(name);
  if (!labels.empty()) {
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_.append(k).append("=\"").append(EscapeLabel(v)).append("\"");
    }
    out_ += '}';
  }
  out_.append(" ").append(FormatValue(value)).append("\n");
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

// The scan stops at the first bound not less than the value, so a value equal to a bound counts in
// that bound's bucket. With bounds {1, 2}, a value of 2 goes to slot 1 and a value of 5 goes to
// slot 2, the overflow slot.
void Histogram::Observe(double value) {
  size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

void Histogram::Write(Exposition& out, std::string_view name, const Labels& labels) const {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t total = 0;
  // Running totals make each bucket count everything at or below its bound. The last total, for
  // +Inf, is the _count.
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    const std::string le = i < bounds_.size() ? FormatValue(bounds_[i]) : "+Inf";
    Labels with = labels;
    with.emplace_back("le", le);
    out.Sample(bucket, with, static_cast<double>(total));
  }
  out.Sample(std::string(name) + "_sum", labels, sum_.load(std::memory_order_relaxed));
  out.Sample(std::string(name) + "_count", labels, static_cast<double>(total));
}

std::vector<double> LatencyBounds() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

namespace {

struct Registry {
  std::mutex mu;
  std::vector<Collector> collectors;
};

Registry& Collectors() {
  // Never destroyed: a scrape may run while the process exits.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void Register(Collector collector) {
  auto& r = Collectors();
  std::lock_guard lock(r.mu);
  r.collectors.push_back(std::move(collector));
}

// The collectors are copied under the lock and run outside it. A slow collector therefore does not
// hold up Register, and a collector that registers another does not deadlock.
std::string Render() {
  std::vector<Collector> collectors;
  {
    auto& r = Collectors();
    std::lock_guard lock(r.mu);
    collectors = r.collectors;
  }
  Exposition out;
  for (const auto& c : collectors) c(out);
  return out.Text();
}

}  // namespace utils::metrics
