// Chat path in an open loop: messages arrive at a fixed offered rate whatever
// the server answers, as visitors do. Arrivals are a Poisson process
// (exponential gaps from a seeded generator). Each arrival is sent on the next
// visitor connection (of the N pairs of chat_common.h) that has no request in
// flight; when every connection is busy it waits, first come first served,
// for the first one to free, and is counted as late. The latency runs from the
// arrival's scheduled instant (not from the write, so a client or server that
// falls behind shows in it) to the push read on the agent's socket.
//
//   bench_chat_open --port P --pairs N --base-rate R [--levels 25,50,80,100]
//                   [--warmup 2] [--seconds 10] [--drain 5] [--seed 1]
//                   [--limit-ms 100] [--search-steps 3] [--search-seconds 6]
//                   [--pid SERVER_PID] [--db-pid MARIADB_PID] [--password benchpass]
//                   [--visitor-ports P1,P2] [--agent-ports P2,P1]
//
// One phase per level, at that percentage of R (bench/run passes the database
// ceiling's rate), each with its own warm-up, measured window and drain; then
// a short search for the rate at which p99 passes --limit-ms: bisection
// between the fastest phase under the limit and the slowest one over it
// (probing upward from the last level when none was over it).
//
// Messages that arrived in the window count, however late they are answered:
// one still unpushed when the drain ends counts with its time so far (a lower
// bound) and as unfinished. Prints "key=value" lines, each phase's under
// l<level>. (fixed levels) or s<step>. (search).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat_common.h"

using namespace chatbench;

namespace {

struct Options {
  double base_rate = 0;
  std::string levels = "25,50,80,100";
  double warmup = 2, seconds = 10, drain = 5;
  unsigned long seed = 1;
  double limit_ms = 100;
  int search_steps = 3;
  double search_seconds = 6;
  int server_pid = 0, db_pid = 0;
} opt;

// Arrivals waiting for a free connection are few unless the offered rate is
// far past what the server answers; past this many the phase is hopeless.
constexpr size_t kWaitingLimit = 200000;

struct Phase;

struct Arrival {
  Phase* phase;
  Clock::time_point scheduled;
  bool counted;  // arrived inside the measured window
};

struct Phase {
  std::string name;
  double rate = 0;
  unsigned long seed = 0;
  Clock::time_point window_start, window_end;
  Clock::time_point next_arrival;
  long arrivals = 0, answered = 0, failed = 0, late = 0, pushed = 0, dropped = 0;
  long outstanding = 0;  // counted arrivals neither pushed nor failed yet
  std::vector<double> latency_ms, lag_ms;
  std::map<std::string, long> failures;
  CpuWindow server_cpu, db_cpu;
  std::mt19937_64 rng;
  std::exponential_distribution<double> gap;

  bool InWindow(Clock::time_point t) const { return t >= window_start && t < window_end; }
};

struct Visitor {
  std::shared_ptr<Pair> pair;
  bool busy = false, broken = false;
  long seq = 0;
  std::unordered_map<long, Arrival> unpushed;
};

std::vector<std::shared_ptr<Visitor>> visitors;
size_t turn = 0;
std::deque<Arrival> waiting;
std::unique_ptr<net::steady_timer> arrival_timer;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void SendOn(const std::shared_ptr<Visitor>& v, Arrival a);

void Released(const std::shared_ptr<Visitor>& v) {
  v->busy = false;
  if (v->broken || waiting.empty()) return;
  Arrival a = waiting.front();
  waiting.pop_front();
  SendOn(v, a);
}

void SendOn(const std::shared_ptr<Visitor>& v, Arrival a) {
  v->busy = true;
  long seq = ++v->seq;
  v->unpushed.emplace(seq, a);
  if (a.counted) a.phase->lag_ms.push_back(Ms(Clock::now() - a.scheduled));
  v->pair->Send(seq, [v, seq, a](bool ok, bool broken, const std::string& failure) {
    Phase* ph = a.phase;
    if (ok) {
      if (ph->InWindow(Clock::now())) ++ph->answered;
    } else {
      // Not stored (or not known to be): no push will come.
      if (v->unpushed.erase(seq) && a.counted) {
        ++ph->failed;
        --ph->outstanding;
      }
      ++ph->failures[failure];
      if (broken) v->broken = true;  // the connection is gone: no more sends on it
    }
    Released(v);
  });
}

void Dispatch(Arrival a) {
  size_t n = visitors.size();
  for (size_t k = 0; k < n; ++k) {
    size_t i = (turn + k) % n;
    auto& v = visitors[i];
    if (v->busy || v->broken) continue;
    turn = i + 1;
    return SendOn(v, a);
  }
  if (a.counted) ++a.phase->late;
  if (waiting.size() >= kWaitingLimit) {
    if (a.counted) {
      ++a.phase->dropped;
      --a.phase->outstanding;
    }
    return;
  }
  waiting.push_back(a);
}

void ScheduleArrivals(Phase* ph) {
  arrival_timer->expires_at(ph->next_arrival);
  arrival_timer->async_wait([ph](beast::error_code ec) {
    if (ec) return;
    auto now = Clock::now();
    while (ph->next_arrival <= now && ph->next_arrival < ph->window_end) {
      Arrival a{ph, ph->next_arrival, ph->InWindow(ph->next_arrival)};
      if (a.counted) {
        ++ph->arrivals;
        ++ph->outstanding;
      }
      ph->next_arrival += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(ph->gap(ph->rng)));
      Dispatch(a);
    }
    if (ph->next_arrival < ph->window_end) ScheduleArrivals(ph);
  });
}

std::vector<std::unique_ptr<Phase>> phases;

Phase* RunPhase(const std::string& name, double rate, double seconds) {
  auto owned = std::make_unique<Phase>();
  Phase* ph = owned.get();
  phases.push_back(std::move(owned));
  ph->name = name;
  ph->rate = rate;
  // Each phase draws its own gaps, so a rate gives the same arrivals whatever
  // ran before it.
  ph->rng.seed(opt.seed * 1000003 + phases.size());
  ph->gap = std::exponential_distribution<double>(rate);
  auto begin = Clock::now() + std::chrono::milliseconds(50);
  ph->next_arrival = begin;
  ph->window_start = begin + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(opt.warmup));
  ph->window_end = ph->window_start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
  ph->server_cpu.Arm(opt.server_pid, ph->window_start, ph->window_end);
  ph->db_cpu.Arm(opt.db_pid, ph->window_start, ph->window_end);
  std::printf("# %s: %.0f messages/s offered\n", name.c_str(), rate);
  std::fflush(stdout);
  ScheduleArrivals(ph);
  RunFor(ph->window_end - Clock::now());
  RunFor(std::chrono::milliseconds(20));  // the CPU sample at the window's end

  // Drain: what arrived in the window is still answered and pushed.
  auto deadline = ph->window_end + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(opt.drain));
  while (ph->outstanding > 0 && Clock::now() < deadline) RunFor(std::chrono::milliseconds(20));
  auto end = Clock::now();
  long unfinished = ph->dropped;
  for (auto& a : waiting) {
    if (a.phase == ph && a.counted) {
      ph->latency_ms.push_back(Ms(end - a.scheduled));
      ++unfinished;
    }
  }
  waiting.clear();
  for (auto& v : visitors) {
    for (auto it = v->unpushed.begin(); it != v->unpushed.end();) {
      if (it->second.phase == ph && it->second.counted) {
        ph->latency_ms.push_back(Ms(end - it->second.scheduled));
        ++unfinished;
      }
      it = v->unpushed.erase(it);  // a push of an earlier phase no longer counts
    }
  }

  const char* p = ph->name.c_str();
  std::printf("%s.offered_per_s=%.0f\n", p, ph->arrivals / seconds);
  std::printf("%s.messages_per_s=%.0f\n", p, ph->answered / seconds);
  std::printf("%s.arrivals=%ld\n%s.pushed=%ld\n%s.failed=%ld\n%s.unfinished=%ld\n%s.late=%ld\n", p,
              ph->arrivals, p, ph->pushed, p, ph->failed, p, unfinished, p, ph->late);
  std::vector<double>& lat = ph->latency_ms;
  std::printf("%s.p50_ms=%.2f\n%s.p99_ms=%.2f\n%s.p999_ms=%.2f\n", p, Percentile(lat, 0.50), p,
              Percentile(lat, 0.99), p, Percentile(lat, 0.999));
  std::printf("%s.send_lag_p99_ms=%.2f\n", p, Percentile(ph->lag_ms, 0.99));
  if (opt.server_pid)
    std::printf("%s.server_cpu_us_per_msg=%.0f\n", p, ph->server_cpu.PerMessageUs(ph->answered));
  if (opt.db_pid)
    std::printf("%s.db_cpu_us_per_msg=%.0f\n", p, ph->db_cpu.PerMessageUs(ph->answered));
  for (auto& [k, n] : ph->failures) std::printf("%s.failure=%ld x %s\n", p, n, k.c_str());
  std::fflush(stdout);
  return ph;
}

double P99(Phase* ph) {
  return ph->latency_ms.empty() ? 1e9 : Percentile(ph->latency_ms, 0.99);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (SetupFlag(k, v)) continue;
    double d = std::atof(v.c_str());
    if (k == "--base-rate")
      opt.base_rate = d;
    else if (k == "--levels")
      opt.levels = v;
    else if (k == "--warmup")
      opt.warmup = d;
    else if (k == "--seconds")
      opt.seconds = d;
    else if (k == "--drain")
      opt.drain = d;
    else if (k == "--seed")
      opt.seed = std::strtoul(v.c_str(), nullptr, 10);
    else if (k == "--limit-ms")
      opt.limit_ms = d;
    else if (k == "--search-steps")
      opt.search_steps = std::atoi(v.c_str());
    else if (k == "--search-seconds")
      opt.search_seconds = d;
    else if (k == "--pid")
      opt.server_pid = std::atoi(v.c_str());
    else if (k == "--db-pid")
      opt.db_pid = std::atoi(v.c_str());
    else {
      std::fprintf(stderr, "bench_chat_open: unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  if (opt.base_rate <= 0) {
    std::fprintf(stderr, "bench_chat_open: --base-rate (messages/s) is required\n");
    return 2;
  }
  arrival_timer = std::make_unique<net::steady_timer>(ioc);

  for (auto& p : SetupPairs()) {
    if (!p->Ready()) continue;
    auto v = std::make_shared<Visitor>();
    v->pair = p;
    p->OnPush([raw = v.get()](long seq, Clock::time_point at) {
      auto it = raw->unpushed.find(seq);
      if (it == raw->unpushed.end()) return;
      const Arrival& a = it->second;
      if (a.counted) {
        a.phase->latency_ms.push_back(Ms(at - a.scheduled));
        ++a.phase->pushed;
        --a.phase->outstanding;
      }
      raw->unpushed.erase(it);
    });
    visitors.push_back(v);
  }
  if (visitors.empty()) return 1;
  std::printf("connections=%zu\nseed=%lu\nbase_rate=%.0f\n", visitors.size(), opt.seed,
              opt.base_rate);

  // Fixed levels, then the search on every rate measured so far.
  std::vector<std::pair<double, double>> seen;  // rate, p99
  std::stringstream levels(opt.levels);
  std::string level;
  while (std::getline(levels, level, ',')) {
    double pct = std::atof(level.c_str());
    if (pct <= 0) continue;
    Phase* ph = RunPhase("l" + level, opt.base_rate * pct / 100, opt.seconds);
    seen.emplace_back(ph->rate, P99(ph));
  }
  double below = 0, above = -1;
  for (auto& [rate, p99] : seen) {
    if (p99 <= opt.limit_ms) below = std::max(below, rate);
  }
  for (auto& [rate, p99] : seen) {
    if (p99 > opt.limit_ms && rate > below && (above < 0 || rate < above)) above = rate;
  }
  for (int step = 1; step <= opt.search_steps; ++step) {
    // None over the limit yet: half as fast again as the fastest under it.
    double rate = above < 0 ? std::max(below, opt.base_rate) * 1.5 : (below + above) / 2;
    if (rate <= 0) break;
    Phase* ph = RunPhase("s" + std::to_string(step), rate, opt.search_seconds);
    if (P99(ph) <= opt.limit_ms)
      below = std::max(below, rate);
    else if (above < 0 || rate < above)
      above = rate;
  }
  std::printf("limit_ms=%.0f\nlimit_rate_below=%.0f\nlimit_rate_above=%.0f\n", opt.limit_ms, below,
              above);
  std::fflush(stdout);
  std::_Exit(0);
}
