/*
 * Publishes the process's runtime numbers through the metrics exposition. RegisterMetrics hands
 * four collectors to utils::metrics::Register: request statistics, hub and shared-hub counts,
 * task-pool load, and database-pool figures. Each collector takes a fresh snapshot from the code
 * that owns the numbers and writes it into the Exposition it is given. A value is written either
 * as a Single entry or as a Family header followed by labelled Samples. Durations are converted to
 * seconds as doubles.
 */
#include "app/metrics.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "hub/hub.h"
#include "hub/remote.h"
#include "models/db/db.h"
#include "utils/metrics.h"
#include "utils/sync.h"
#include "web/request_stats.h"

namespace app {
namespace {

using utils::metrics::Exposition;

// Converts any steady_clock duration to floating-point seconds, so 1500 ms becomes 1.5.
double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// All the local hub figures come from one GetStats snapshot, so they agree with each other at the
// moment of the scrape.
void WriteHub(Exposition& out) {
  const hub::Stats s = hub::GetStats();
  out.Single("velinor_ws_connections", "gauge", "Live WebSocket connections.",
             static_cast<double>(s.clients));
  out.Single("velinor_hub_uids", "gauge", "Uids with at least one live connection.",
             static_cast<double>(s.uids));
  out.Single("velinor_hub_groups", "gauge", "Groups with at least one member.",
             static_cast<double>(s.groups));
  out.Single("velinor_hub_events_queued", "gauge", "Events waiting for the hub's event task.",
             static_cast<double>(s.events_queued));
  out.Single("velinor_ws_frames_dropped_total", "counter",
             "Pushes offered to a connection that was already shut.",
             static_cast<double>(s.frames_dropped));
  out.Single("velinor_ws_slow_consumers_closed_total", "counter",
             "Connections closed for leaving too much unread.",
             static_cast<double>(s.slow_consumers_closed));
  // Without the shared hub, the Redis and relay metrics are left out of the scrape entirely rather
  // than reported as zero.
  if (!hub::remote::On()) return;
  const hub::remote::Stats r = hub::remote::GetStats();
  out.Single("velinor_redis_up", "gauge", "Whether the shared hub's Redis answers (1) or not (0).",
             r.up ? 1 : 0);
  out.Single("velinor_redis_outages_total", "counter",
             "Times Redis stopped answering and this process served its pages alone.",
             static_cast<double>(r.outages));
  out.Single("velinor_hub_relayed_out_total", "counter",
             "Deliveries and changes sent to pages of other processes.",
             static_cast<double>(r.relayed_out));
  out.Single("velinor_hub_relayed_in_total", "counter",
             "Deliveries and changes other processes sent to pages held here.",
             static_cast<double>(r.relayed_in));
  out.Single("velinor_hub_reaped_pages_total", "counter",
             "Pages of stopped processes this process took off the shared presence.",
             static_cast<double>(r.reaped_pages));
  out.Single("velinor_hub_presence_writes_queued", "gauge",
             "Page arrivals and departures waiting to be written to Redis.",
             static_cast<double>(r.writer_queued));
  out.Single("velinor_hub_publications_queued", "gauge",
             "Sends to pages of other processes waiting to be published on Redis.",
             static_cast<double>(r.publications_queued));
  out.Single("velinor_hub_publications_dropped_total", "counter",
             "Sends to pages of other processes dropped: the publisher's queue was full.",
             static_cast<double>(r.publications_dropped));
}

// One pool's figures, spread across the families WritePools writes; the name becomes the value of
// the "pool" label.
struct PoolSample {
  std::string_view name;
  utils::TaskPool::Load load;
  std::optional<size_t> dropped;  // the request workers refuse instead of dropping
};

// Writes each family's header once, then one sample per pool in vector order. It goes family by
// family rather than pool by pool, so every family's samples stay grouped under their header.
void WritePools(Exposition& out, const std::vector<PoolSample>& pools) {
  out.Family("velinor_pool_queued", "gauge", "Tasks waiting in a pool's queue.");
  for (const auto& p : pools)
    out.Sample("velinor_pool_queued", {{"pool", p.name}}, static_cast<double>(p.load.queued));
  out.Family("velinor_pool_running", "gauge", "Tasks a pool's threads are running.");
  for (const auto& p : pools)
    out.Sample("velinor_pool_running", {{"pool", p.name}}, static_cast<double>(p.load.running));
  out.Family("velinor_pool_tasks_total", "counter", "Tasks a pool has run to their end.");
  for (const auto& p : pools)
    out.Sample("velinor_pool_tasks_total", {{"pool", p.name}},
               static_cast<double>(p.load.finished));
  out.Family("velinor_pool_wait_seconds_total", "counter",
             "Time the tasks a pool has taken spent in its queue, all together.");
  for (const auto& p : pools)
    out.Sample("velinor_pool_wait_seconds_total", {{"pool", p.name}}, Seconds(p.load.waited));
  // The header is written even when no pool carries a drop count; with only the worker pool
  // present, this family has no samples.
  out.Family("velinor_pool_dropped_total", "counter", "Tasks dropped: their pool was full.");
  for (const auto& p : pools)
    if (p.dropped)
      out.Sample("velinor_pool_dropped_total", {{"pool", p.name}}, static_cast<double>(*p.dropped));
}

// The idle and in-use samples share one family, so their sum is the number of open connections.
void WriteDatabase(Exposition& out) {
  const models::PoolStats s = models::DatabasePoolStats();
  out.Family("velinor_db_connections", "gauge", "Database connections open, by state.");
  out.Sample("velinor_db_connections", {{"state", "idle"}}, static_cast<double>(s.idle));
  // In-use is derived as open minus idle and clamped at zero: open 8 and idle 3 gives 5, while
  // idle above open gives 0 rather than a negative or wrapped count.
  out.Sample("velinor_db_connections", {{"state", "in_use"}},
             static_cast<double>(s.open >= s.idle ? s.open - s.idle : 0));
  out.Single("velinor_db_connections_max", "gauge", "Database connections allowed (db_pool).",
             static_cast<double>(s.max_open));
  out.Single("velinor_db_waiting", "gauge", "Threads waiting for a free database connection.",
             static_cast<double>(s.waiting));
  out.Single("velinor_db_waits_total", "counter", "Takes of a connection that had to wait.",
             static_cast<double>(s.waits));
  out.Single("velinor_db_wait_timeouts_total", "counter",
             "Waits for a connection that gave up (db_wait_ms).", static_cast<double>(s.timeouts));
  out.Single("velinor_db_wait_seconds_total", "counter",
             "Time spent waiting for a database connection, all together.", Seconds(s.waited));
}

}  // namespace

// The pool collector captures the server by reference and asks it for WorkerLoad on every
// collection, so the server has to stay alive for as long as scrapes can run.
void RegisterMetrics(web::Server& server) {
  utils::metrics::Register([](Exposition& out) { web::Requests().Write(out); });
  utils::metrics::Register(WriteHub);
  utils::metrics::Register([&server](Exposition& out) {
    std::vector<PoolSample> pools;
    // When the server reports no worker load, the worker pool is left out of every pool family for
    // that scrape.
    if (auto workers = server.WorkerLoad()) pools.push_back({"worker", *workers, std::nullopt});
    pools.push_back({"sidework", utils::SideWork().Now(), utils::SideWork().Dropped()});
    pools.push_back({"outbound", utils::Outbound().Now(), utils::Outbound().Dropped()});
    WritePools(out, pools);
  });
  utils::metrics::Register(WriteDatabase);
}

}  // namespace app
