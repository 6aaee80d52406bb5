#pragma once
// The Redis engine: joins this process's hub to the hubs of the other
// processes on the same Redis. The local tables stay the truth for the pages
// held here; Redis holds the shared presence (which process holds a page, its
// uid, its groups) and carries what one process asks another to do.
//
// Keys (prefix "velinor:"):
//   node:<node>         heartbeat, expires after hub_node_ttl_s
//   nodes               the processes known
//   pages:<node>        a process's client ids, for the clean-up after it died
//   page:<client>       hash node, agent (1: an agents' origin), uid
//   uid:<uid>           the client ids bound to the uid
//   group:<group>       the client ids in the group
//   pagegroups:<client> the groups of a client id
// Channels: "velinor:to:<node>", one per process, and "velinor:all" (sends to
// every page, and the notices that a uid's last page is gone).
//
// Threads: no call here waits on the I/O threads' behalf. The page's arrival
// and departure are written by the engine's writer thread, in order; sends
// (and closes) leave through the publisher thread, in order; the checks of
// request workers and of the event task wait at most redis_wait_ms, and a uid
// found online is remembered until a notice says otherwise; while Redis does
// not answer every call says "nothing known" at once and the process serves
// its own pages alone, until the heartbeat thread finds Redis again and
// publishes this process's pages anew.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/redis.h"
#include "utils/value.h"

namespace hub::remote {

struct Options {
  redis::Address address;
  std::chrono::milliseconds wait{200};
  std::chrono::milliseconds node_ttl{10000};
  // Calls at once from request workers, side work and the event task, each on
  // a connection of its own, opened when first needed. A thread that finds
  // them all lent waits redis_wait_ms at most, then reads "nothing known":
  // one for each such thread, so that none waits behind another's round trip.
  size_t connections = 8;
  size_t writer_queue = 100000;
  // Sends waiting for the publisher; past it they are dropped and counted.
  size_t publish_queue = 10000;
};

// Starts the engine's threads (once, before the listener). False, with the
// reason logged, when the options cannot work at all; a Redis that does not
// answer yet is an outage, not a failure to start.
bool Start(const Options& options);
// True once started.
bool On();
// This process's id on the shared presence.
const std::string& NodeId();

// In order, on the writer thread; `then` runs after the write (or at once
// when Redis is away or the writer's queue is full).
void Arrived(const std::string& client_id, bool agent_origin, std::function<void()> then);
// `uid`: the one the page was bound to here, if any.
void Gone(const std::string& client_id, const std::string& uid);
// Runs `then` on the writer thread once what was queued before is written.
void AfterWrites(std::function<void()> then);

// A page of another process, as the shared presence has it.
struct Page {
  std::string node;
  std::string uid;
  bool agent_origin = false;
};
// nullopt: not known, or Redis away.
std::optional<Page> Find(const std::string& client_id);
std::vector<std::string> ClientsOf(const std::string& uid);
// Remembered once found online, until the uid's last page leaves Redis.
std::optional<bool> UidOnline(const std::string& uid);
std::optional<int64_t> GroupSize(const std::string& group);
std::vector<std::string> GroupsOf(const std::string& client_id);

// What this process did to one of its own pages, written through once; one
// that does not land is put right by the next republication.
void BoundHere(const std::string& client_id, const std::string& uid);
void JoinedHere(const std::string& client_id, const std::string& group);
void LeftHere(const std::string& client_id, const std::string& group);

// For a page of another process: checked against the shared presence, written
// there, and asked of its process. The hub's refusals (kNoClient,
// kBoundToOtherUid, kNotAgentOrigin, kNoGroup, kPageOffline) as the local
// tables give them; the caller logs a foreign origin.
utils::Error Bind(const std::string& client_id, const std::string& uid, bool keep_other);
utils::Error Join(const std::string& client_id, const std::string& group);
utils::Error Leave(const std::string& client_id, const std::string& group);
// Close goes through the publisher, behind this process's earlier sends to
// the page, and waits for its answer.
bool Close(const std::string& client_id);

// Sends to the pages of other processes (and to pages of this one the shared
// presence has but the local tables not yet), handed to the publisher thread:
// they leave in the order they were sent, and the caller does not wait for
// Redis. While Redis is away none is tried; past the publisher's queue one
// is dropped and counted. The messages pushed are stored before.
void SendToUid(const std::string& uid, const std::string& frame,
               const std::vector<std::string>& reached_here);
void SendToClient(const std::string& client_id, const std::string& frame);
void SendToAll(const std::string& frame, const std::vector<std::string>& excluded);

// Whether Redis answers a PING within `within` (readiness).
utils::Error Probe(std::chrono::milliseconds within);

struct Stats {
  bool up = false;
  uint64_t outages = 0;
  uint64_t relayed_out = 0;   // publications to other processes
  uint64_t relayed_in = 0;    // relays applied here
  uint64_t reaped_pages = 0;  // pages of dead processes cleaned up here
  size_t writer_queued = 0;
  size_t publications_queued = 0;
  uint64_t publications_dropped = 0;
};
Stats GetStats();

// The orderly stop: the writer's queue written (within `deadline`), then this
// process's pages and heartbeat taken off the shared presence.
void Stop(std::chrono::steady_clock::time_point deadline);

}  // namespace hub::remote
