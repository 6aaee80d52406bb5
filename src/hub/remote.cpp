#include "hub/remote.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "hub/hub.h"
#include "hub/local.h"
#include "hub/relay.h"
#include "utils/guard.h"

namespace hub::remote {
namespace {

using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

constexpr const char* kPrefix = "velinor:";

// A script runs as one step on the server: the check and the change it guards
// cannot interleave with another process's. Each takes the key prefix first.
struct Script {
  std::string text;
  std::string sha;
};

// A page gone: out of its uid, its groups and its process's list. With a
// process named third, only while that process is dead (the clean-up after it
// stops short when it came back). When it was its uid's last page, every
// process hears that the uid went offline (Relay::Kind::kOffline).
const char* const kForget = R"lua(
local p, cid, guard = ARGV[1], ARGV[2], ARGV[3]
if guard ~= '' and redis.call('EXISTS', p..'node:'..guard) == 1 then return 0 end
local ck, gk = p..'page:'..cid, p..'pagegroups:'..cid
local f = redis.call('HMGET', ck, 'node', 'uid')
if f[2] then
  redis.call('SREM', p..'uid:'..f[2], cid)
  if redis.call('SCARD', p..'uid:'..f[2]) == 0 then
    redis.call('PUBLISH', p..'all', cjson.encode({op = 'offline', to = f[2]}))
  end
end
for _, g in ipairs(redis.call('SMEMBERS', gk)) do
  redis.call('SREM', p..'group:'..g, cid)
end
redis.call('DEL', ck, gk)
if f[1] then redis.call('SREM', p..'pages:'..f[1], cid) end
return 1
)lua";

// ARGV: prefix, client id, uid, keep another uid (1), agent's uid (1),
// this process, the relay for the page's process.
const char* const kBind = R"lua(
local p, cid, uid = ARGV[1], ARGV[2], ARGV[3]
local ck = p..'page:'..cid
local f = redis.call('HMGET', ck, 'node', 'uid', 'agent')
if not f[1] then return 'gone' end
if ARGV[5] == '1' and f[3] ~= '1' then return 'origin' end
if f[2] and f[2] ~= uid then
  if ARGV[4] == '1' then return 'other' end
  redis.call('SREM', p..'uid:'..f[2], cid)
  if redis.call('SCARD', p..'uid:'..f[2]) == 0 then
    redis.call('PUBLISH', p..'all', cjson.encode({op = 'offline', to = f[2]}))
  end
end
redis.call('HSET', ck, 'uid', uid)
redis.call('SADD', p..'uid:'..uid, cid)
if f[1] ~= ARGV[6] and ARGV[7] ~= '' then redis.call('PUBLISH', p..'to:'..f[1], ARGV[7]) end
return 'ok'
)lua";

// ARGV: prefix, client id, group, join (1) or leave (0), this process, relay.
const char* const kGroup = R"lua(
local p, cid, g = ARGV[1], ARGV[2], ARGV[3]
local node = redis.call('HGET', p..'page:'..cid, 'node')
if not node then return 'gone' end
if ARGV[4] == '1' then
  redis.call('SADD', p..'group:'..g, cid)
  redis.call('SADD', p..'pagegroups:'..cid, g)
else
  if redis.call('EXISTS', p..'group:'..g) == 0 then return 'nogroup' end
  if redis.call('SREM', p..'group:'..g, cid) == 0 then return 'notmember' end
  redis.call('SREM', p..'pagegroups:'..cid, g)
end
if node ~= ARGV[5] and ARGV[6] ~= '' then redis.call('PUBLISH', p..'to:'..node, ARGV[6]) end
return 'ok'
)lua";

// ARGV: prefix, uid, this process, relay, then the pages this process reached
// itself. Every other process holding a page of the uid gets the relay once;
// this one only for a page its own tables did not know yet.
const char* const kSendUid = R"lua(
local p, uid, self = ARGV[1], ARGV[2], ARGV[3]
local reached = {}
for i = 5, #ARGV do reached[ARGV[i]] = true end
local nodes, found = {}, 0
for _, cid in ipairs(redis.call('SMEMBERS', p..'uid:'..uid)) do
  local n = redis.call('HGET', p..'page:'..cid, 'node')
  if n then
    found = found + 1
    if n ~= self or not reached[cid] then nodes[n] = true end
  end
end
for n, _ in pairs(nodes) do redis.call('PUBLISH', p..'to:'..n, ARGV[4]) end
return found
)lua";

// ARGV: prefix, client id, relay.
const char* const kSendClient = R"lua(
local n = redis.call('HGET', ARGV[1]..'page:'..ARGV[2], 'node')
if not n then return 0 end
redis.call('PUBLISH', ARGV[1]..'to:'..n, ARGV[3])
return 1
)lua";

std::string Sha1Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

Script MakeScript(const char* text) {
  return Script{text, Sha1Hex(text)};
}

std::string NewNodeId() {
  char host[64] = {};
  gethostname(host, sizeof host - 1);
  std::string id;
  for (const char* c = host; *c; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '.') id.push_back(*c);
  unsigned char bytes[4];
  RAND_bytes(bytes, sizeof bytes);
  char tail[32];
  std::snprintf(tail, sizeof tail, "-%d-%02x%02x%02x%02x", static_cast<int>(getpid()), bytes[0],
                bytes[1], bytes[2], bytes[3]);
  return id + tail;
}

// One writer-thread step: a page's arrival or departure, a clean publication
// of every page held here, or only a continuation to run in order.
struct Op {
  enum class Kind { kArrived, kGone, kRepublish, kThen };
  Kind kind = Kind::kThen;
  std::string client_id;
  bool agent_origin = false;
  std::function<void()> then;
  std::string uid;  // kGone: the uid the page was bound to here, if any
};

// A send (a script that finds the pages' processes and publishes to them) or
// a PUBLISH, for the publisher thread. `answered` sees the reply, or nullptr
// when there was none (Redis away, the connection broken).
struct Publication {
  Args command;
  std::function<void(const redisReply*)> answered;
};

struct Engine {
  Options options;
  std::string node;
  std::string prefix = kPrefix;
  Script forget = MakeScript(kForget);
  Script bind = MakeScript(kBind);
  Script group = MakeScript(kGroup);
  Script send_uid = MakeScript(kSendUid);
  Script send_client = MakeScript(kSendClient);

  std::atomic<bool> up{false};
  // The subscription to this process's channel is in place: until it is,
  // whatever others publish for its pages would be lost, so it does not join.
  std::atomic<bool> subscribed{false};
  std::mutex joined_mu;
  std::condition_variable joined_cv;
  // Bumped whenever Redis is lost: a connection opened before may be dead
  // without knowing it yet, so it is not used again.
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> republish{true};
  std::atomic<uint64_t> outages{0};
  std::atomic<uint64_t> relayed_out{0};
  std::atomic<uint64_t> relayed_in{0};
  std::atomic<uint64_t> reaped{0};

  // The connections of request workers and the event task.
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  struct Idle {
    std::unique_ptr<redis::Connection> conn;
    uint64_t generation = 0;
  };
  std::vector<Idle> idle;
  size_t lent = 0;

  // The uids a presence read found online, so that the check before each
  // message of a conversation needs no round trip. Only "online" is kept: a
  // uid that comes online is read from Redis, exactly, until it is found.
  // Every way a uid can go offline there (its last page gone or moved, its
  // process reaped) publishes a kOffline notice, and each process forgets the
  // uid when the notice arrives, as it forgets all of them whenever it may
  // have missed one (no subscription, Redis lost). `online_epoch` counts the
  // forgettings: a read that overlapped one does not fill the cache.
  std::mutex online_mu;
  std::unordered_set<std::string> online;
  uint64_t online_epoch = 0;

  // The publisher's queue: sends and closes for pages of any process, written
  // in order, pipelined, off the callers' threads.
  std::mutex pubs_mu;
  std::condition_variable pubs_cv;
  std::deque<Publication> pubs;
  std::atomic<uint64_t> publications_dropped{0};
  bool pubs_full = false;  // logged once per spell of a full queue

  // The writer's queue.
  std::mutex ops_mu;
  std::condition_variable ops_cv;
  std::deque<Op> ops;
  bool writing = false;

  std::string Key(const std::string& kind, const std::string& id) const {
    return prefix + kind + ":" + id;
  }
  std::string Channel(const std::string& of) const { return prefix + "to:" + of; }
};

Engine* engine = nullptr;  // never destroyed: threads outlive main's return

// The online uids remembered, at most this many: past it they start over.
constexpr size_t kOnlineKept = 100000;

void ForgetOnline(const std::string& uid) {
  std::lock_guard lock(engine->online_mu);
  engine->online.erase(uid);
  ++engine->online_epoch;
}

void ForgetAllOnline() {
  std::lock_guard lock(engine->online_mu);
  engine->online.clear();
  ++engine->online_epoch;
}

void MarkDown(const std::string& why) {
  if (!engine->up.exchange(false)) return;
  engine->generation.fetch_add(1);
  engine->outages.fetch_add(1, std::memory_order_relaxed);
  engine->republish = true;
  SPDLOG_ERROR("Redis at {} does not answer ({}): serving this process's pages alone",
               engine->options.address.Describe(), why);
  ForgetAllOnline();
  std::lock_guard lock(engine->pool_mu);
  engine->idle.clear();
}

std::unique_ptr<redis::Connection> Open(std::chrono::milliseconds wait, std::string* why) {
  return redis::Connection::Open(engine->options.address, wait, why);
}

Args EvalArgs(const Script& s, Args args) {
  Args argv{"EVALSHA", s.sha, "0", engine->prefix};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  return argv;
}

// A connection for one call, given back afterwards unless it broke. Empty
// while Redis is away, or when none came free within redis_wait_ms.
class Lease {
 public:
  Lease() {
    if (!engine || !engine->up) return;
    std::unique_lock lock(engine->pool_mu);
    const auto until = Clock::now() + engine->options.wait;
    while (engine->idle.empty() && engine->lent >= engine->options.connections)
      if (engine->pool_cv.wait_until(lock, until) == std::cv_status::timeout) return;
    if (!engine->up) return;
    ++engine->lent;
    counted_ = true;
    generation_ = engine->generation;
    while (!engine->idle.empty()) {
      Engine::Idle last = std::move(engine->idle.back());
      engine->idle.pop_back();
      if (last.generation != generation_) continue;
      conn_ = std::move(last.conn);
      return;
    }
    lock.unlock();
    std::string why;
    conn_ = Open(engine->options.wait, &why);
    if (!conn_) MarkDown(why);
  }
  ~Lease() {
    if (!counted_) return;
    if (conn_ && conn_->Broken()) {
      MarkDown(conn_->Error());
      conn_.reset();
    }
    std::lock_guard lock(engine->pool_mu);
    --engine->lent;
    if (conn_ && engine->up && generation_ == engine->generation)
      engine->idle.push_back({std::move(conn_), generation_});
    engine->pool_cv.notify_one();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  explicit operator bool() const { return conn_ != nullptr; }
  redis::Connection& operator*() { return *conn_; }

  redis::Reply Run(const Script& s, Args args) {
    Args argv = EvalArgs(s, std::move(args));
    redis::Reply r = conn_->Command(argv);
    if (r && redis::IsError(r.get()) && std::string_view(r->str, r->len).starts_with("NOSCRIPT")) {
      argv[0] = "EVAL";
      argv[1] = s.text;
      r = conn_->Command(argv);
    }
    if (r && redis::IsError(r.get()))
      SPDLOG_WARN("Redis refused a hub script: {}", std::string_view(r->str, r->len));
    return r;
  }

 private:
  std::unique_ptr<redis::Connection> conn_;
  uint64_t generation_ = 0;
  bool counted_ = false;
};

Args ForgetArgs(const std::string& client_id, const std::string& guard = "") {
  return {client_id, guard};
}

// The commands that publish one page of this process.
void PublishPage(const local::Page& p, std::vector<Args>& out) {
  Args page{"HSET",  engine->Key("page", p.client_id), "node", engine->node,
            "agent", p.agent_origin ? "1" : "0"};
  if (!p.uid.empty()) {
    page.push_back("uid");
    page.push_back(p.uid);
  }
  out.push_back(std::move(page));
  out.push_back({"SADD", engine->Key("pages", engine->node), p.client_id});
  if (!p.uid.empty()) out.push_back({"SADD", engine->Key("uid", p.uid), p.client_id});
  for (const auto& g : p.groups) {
    out.push_back({"SADD", engine->Key("group", g), p.client_id});
    out.push_back({"SADD", engine->Key("pagegroups", p.client_id), g});
  }
}

// Writes commands in pipelined chunks; false when Redis failed. The only
// script pipelined is the clean-up: it is loaded first, since a Redis that
// restarted has forgotten it, and a retry after the chunk would run it after
// the commands that follow it.
bool WriteAll(redis::Connection& c, const std::vector<Args>& commands) {
  if (commands.empty()) return true;
  const bool scripted = std::any_of(commands.begin(), commands.end(),
                                    [](const Args& a) { return a.front() == "EVALSHA"; });
  if (scripted) {
    auto loaded = c.Command({"SCRIPT", "LOAD", engine->forget.text});
    if (!loaded || redis::IsError(loaded.get())) return false;
  }
  constexpr size_t kChunk = 512;
  for (size_t i = 0; i < commands.size(); i += kChunk) {
    std::vector<Args> chunk(
        commands.begin() + static_cast<long>(i),
        commands.begin() + static_cast<long>(std::min(commands.size(), i + kChunk)));
    auto replies = c.Pipeline(chunk);
    if (replies.size() != chunk.size()) return false;
    for (const auto& r : replies)
      if (redis::IsError(r.get()))
        SPDLOG_WARN("Redis refused a presence write: {}", std::string_view(r->str, r->len));
  }
  return true;
}

// Every page held here published anew, the stale ones of this process taken
// off: after an outage, or when this process's heartbeat had lapsed. Runs on
// the writer thread, so no arrival or departure interleaves with it.
bool Republish(redis::Connection& c) {
  auto stale = c.Command({"SMEMBERS", engine->Key("pages", engine->node)});
  if (!stale) return false;
  const auto pages = local::Snapshot();
  std::vector<Args> commands;
  const auto listed = redis::Texts(stale.get());
  std::set<std::string> all(listed.begin(), listed.end());
  for (const auto& p : pages) all.insert(p.client_id);
  for (const auto& id : all) commands.push_back(EvalArgs(engine->forget, ForgetArgs(id)));
  for (const auto& p : pages) PublishPage(p, commands);
  commands.push_back({"SET", engine->Key("node", engine->node), "1", "PX",
                      std::to_string(engine->options.node_ttl.count())});
  commands.push_back({"SADD", engine->prefix + "nodes", engine->node});
  if (!WriteAll(c, commands)) return false;
  SPDLOG_INFO("hub: {} page(s) of this process published on Redis", pages.size());
  return true;
}

// The connection a thread of the engine keeps for itself. It is opened again
// after it broke or Redis was lost (one opened before may be dead without
// knowing it); `ready` prepares each new one.
struct OwnConnection {
  using Ready = bool (*)(redis::Connection&);
  explicit OwnConnection(Ready prepare = nullptr) : ready(prepare) {}

  Ready ready;
  std::unique_ptr<redis::Connection> conn;
  uint64_t generation = 0;

  // Nothing while Redis is away, or when it cannot be reached now (it is
  // then marked down).
  redis::Connection* Get() {
    if (!engine->up) {
      conn.reset();
      return nullptr;
    }
    if (!conn || conn->Broken() || generation != engine->generation) {
      std::string why;
      generation = engine->generation;
      conn = Open(engine->options.wait, &why);
      if (conn && ready && !ready(*conn)) {
        why = conn->Error();
        conn.reset();
      }
      if (!conn) {
        MarkDown(why);
        return nullptr;
      }
    }
    return conn.get();
  }
  // A call on it failed: Redis is taken for lost.
  void Failed() {
    MarkDown(conn->Error());
    conn.reset();
  }
};

void WriterLoop() {
  OwnConnection own;
  for (;;) {
    std::deque<Op> batch;
    {
      std::unique_lock lock(engine->ops_mu);
      engine->ops_cv.wait(lock, [] { return !engine->ops.empty(); });
      batch.swap(engine->ops);
      engine->writing = true;
    }
    utils::Guard("hub presence writer", [&] {
      std::vector<Args> commands;
      bool republish = false;
      for (const auto& op : batch) {
        if (op.kind == Op::Kind::kArrived)
          PublishPage({op.client_id, op.agent_origin, "", {}}, commands);
        else if (op.kind == Op::Kind::kGone)
          commands.push_back(EvalArgs(engine->forget, ForgetArgs(op.client_id)));
        else if (op.kind == Op::Kind::kRepublish)
          republish = true;
      }
      if (redis::Connection* conn = own.Get()) {
        // A republication covers whatever came before it in the batch.
        if (!(republish ? Republish(*conn) : WriteAll(*conn, commands))) own.Failed();
        // The departures' own uids are not taken for online any more here,
        // before the continuations run: the event task that then asks whether
        // a visitor still has a page must not wait for the kOffline notice.
        for (const auto& op : batch)
          if (op.kind == Op::Kind::kGone && !op.uid.empty()) ForgetOnline(op.uid);
      } else if (!commands.empty()) {
        engine->republish = true;
      }
    });
    for (auto& op : batch)
      if (op.then) utils::Guard("hub presence continuation", op.then);
    std::lock_guard lock(engine->ops_mu);
    engine->writing = false;
    engine->ops_cv.notify_all();
  }
}

void Enqueue(Op op) {
  {
    std::lock_guard lock(engine->ops_mu);
    if (engine->ops.size() < engine->options.writer_queue) {
      engine->ops.push_back(std::move(op));
      engine->ops_cv.notify_all();
      return;
    }
  }
  // Full: the presence is put right by a republication later; the page's
  // own events must not wait for it.
  engine->republish = true;
  if (op.then) op.then();
}

// The pages of a dead process leave the shared presence; each uid among them
// that has no page left anywhere gets one departure, handled here as if its
// last page had gone from this process.
void Reap(redis::Connection& c, const std::string& dead) {
  auto pages = redis::Texts(c.Command({"SMEMBERS", engine->Key("pages", dead)}).get());
  std::vector<Args> reads;
  for (const auto& id : pages) {
    reads.push_back({"HGET", engine->Key("page", id), "uid"});
    reads.push_back({"SMEMBERS", engine->Key("pagegroups", id)});
  }
  auto replies = c.Pipeline(reads);
  if (replies.size() != reads.size()) return;
  std::vector<Args> forgets;
  for (const auto& id : pages) forgets.push_back(EvalArgs(engine->forget, ForgetArgs(id, dead)));
  if (!WriteAll(c, forgets)) return;
  c.Command({"DEL", engine->Key("pages", dead)});
  c.Command({"SREM", engine->prefix + "nodes", dead});
  // One departure per uid: the last of its pages speaks for it.
  std::map<std::string, Event> departures;
  for (size_t i = 0; i < pages.size(); ++i) {
    const std::string uid = redis::Text(replies[2 * i].get()).value_or("");
    const auto groups = redis::Texts(replies[2 * i + 1].get());
    departures[uid.empty() ? "\n" + pages[i] : uid] =
        Event{{local::DepartureText(groups, uid), "level", pages[i]}, Origin::kDeparture};
  }
  // As with a departure here: the event task asks next whether each uid
  // still has a page, and must not find it online from before.
  for (const auto& [uid, ev] : departures)
    if (uid.front() != '\n') ForgetOnline(uid);
  engine->reaped.fetch_add(pages.size(), std::memory_order_relaxed);
  SPDLOG_WARN("hub: process {} stopped beating; its {} page(s) taken off", dead, pages.size());
  std::vector<Event> events;
  for (auto& [uid, ev] : departures) events.push_back(std::move(ev));
  if (!events.empty()) Msg.PushAsync(std::move(events));
}

// `reap_after`: no other process is taken for dead before then. After an
// outage of Redis or of this process every heartbeat key may have lapsed
// together, and the live processes need one period to beat again.
void Beat(redis::Connection& c, bool& first, Clock::time_point& reap_after) {
  auto r = c.Command({"SET", engine->Key("node", engine->node), "1", "PX",
                      std::to_string(engine->options.node_ttl.count()), "GET"});
  if (!r) return;
  // Our own key had lapsed: another process may have taken our pages off.
  if (r->type == REDIS_REPLY_NIL && !first) {
    engine->republish = true;
    reap_after = Clock::now() + engine->options.node_ttl;
  }
  first = false;
  c.Command({"SADD", engine->prefix + "nodes", engine->node});
  if (Clock::now() < reap_after) return;
  for (const auto& other : redis::Texts(c.Command({"SMEMBERS", engine->prefix + "nodes"}).get())) {
    if (other == engine->node) continue;
    auto alive = redis::Integer(c.Command({"EXISTS", engine->Key("node", other)}).get());
    if (!alive || *alive) continue;
    auto claim = c.Command({"SET", engine->Key("reap", other), engine->node, "NX", "PX",
                            std::to_string(4 * engine->options.node_ttl.count())});
    if (redis::Text(claim.get()).value_or("") == "OK") Reap(c, other);
  }
}

// The longest pause between two attempts to reach Redis again.
std::chrono::milliseconds MaxBackoff() {
  return std::clamp<std::chrono::milliseconds>(engine->options.node_ttl / 2,
                                               std::chrono::milliseconds(200),
                                               std::chrono::milliseconds(5000));
}

std::chrono::milliseconds BeatPeriod() {
  auto p = engine->options.node_ttl / 3;
  return std::clamp<std::chrono::milliseconds>(p, std::chrono::milliseconds(100),
                                               std::chrono::milliseconds(3000));
}

void HeartbeatLoop() {
  std::unique_ptr<redis::Connection> conn;
  auto backoff = std::chrono::milliseconds(100);
  bool first = true;
  Clock::time_point reap_after;
  for (;;) {
    utils::Guard("hub heartbeat", [&] {
      if (!engine->up) {
        if (!engine->subscribed) {
          backoff = std::min(backoff * 2, MaxBackoff());
          return;
        }
        std::string why;
        conn = Open(engine->options.wait, &why);
        auto pong = conn ? conn->Command({"PING"}) : nullptr;
        if (!pong || redis::IsError(pong.get())) {
          conn.reset();
          backoff = std::min(backoff * 2, MaxBackoff());
          return;
        }
        backoff = std::chrono::milliseconds(100);
        engine->up = true;
        engine->republish = true;
        reap_after = Clock::now() + engine->options.node_ttl;
        engine->joined_cv.notify_all();
        SPDLOG_INFO("Redis at {} answers: this process joins the shared hub as {}",
                    engine->options.address.Describe(), engine->node);
      }
      if (engine->republish.exchange(false))
        Enqueue(Op{Op::Kind::kRepublish, "", false, nullptr, ""});
      if (!conn || conn->Broken()) {
        std::string why;
        conn = Open(engine->options.wait, &why);
        if (!conn) return MarkDown(why);
      }
      Beat(*conn, first, reap_after);
      if (conn->Broken()) {
        MarkDown(conn->Error());
        conn.reset();
      }
    });
    std::unique_lock lock(engine->joined_mu);
    if (engine->up)
      engine->joined_cv.wait_for(lock, BeatPeriod());
    else
      engine->joined_cv.wait_for(lock, backoff, [] { return engine->subscribed.load(); });
  }
}

void Apply(const Relay& r) {
  auto frame = [&] { return std::make_shared<const std::string>(r.frame); };
  switch (r.kind) {
    case Relay::Kind::kUid:
      return local::DeliverToUid(r.to, frame(), r.skip);
    case Relay::Kind::kClient:
      return local::DeliverToClient(r.to, frame());
    case Relay::Kind::kAll:
      if (r.arg != engine->node) local::DeliverToAll(frame(), r.skip);
      return;
    case Relay::Kind::kBind:
      return local::Bind(r.to, r.arg);
    case Relay::Kind::kJoin:
      return local::Join(r.to, r.arg);
    case Relay::Kind::kLeave:
      return local::Leave(r.to, r.arg);
    case Relay::Kind::kClose:
      return local::Close(r.to);
    case Relay::Kind::kOffline:
      return ForgetOnline(r.to);
  }
}

// The scripts the publisher runs, loaded on each connection it opens: a
// Redis that restarted has forgotten them, and a NOSCRIPT in the middle of a
// pipeline would leave the commands after it run out of order.
bool LoadSendScripts(redis::Connection& c) {
  for (const Script* s : {&engine->send_uid, &engine->send_client}) {
    auto loaded = c.Command({"SCRIPT", "LOAD", s->text});
    if (!loaded || redis::IsError(loaded.get())) return false;
  }
  return true;
}

// Publications leave in the order they were queued, in pipelined chunks: a
// request worker hands its push over and answers without a round trip, and
// under load one write to Redis carries many pushes.
void PublisherLoop() {
  OwnConnection own(LoadSendScripts);
  constexpr size_t kChunk = 256;
  for (;;) {
    std::vector<Publication> batch;
    {
      std::unique_lock lock(engine->pubs_mu);
      engine->pubs_cv.wait(lock, [] { return !engine->pubs.empty(); });
      while (!engine->pubs.empty() && batch.size() < kChunk) {
        batch.push_back(std::move(engine->pubs.front()));
        engine->pubs.pop_front();
      }
      engine->pubs_full = false;
    }
    std::vector<redis::Reply> replies;
    utils::Guard("hub publisher", [&] {
      redis::Connection* conn = own.Get();
      if (!conn) return;
      std::vector<Args> commands;
      commands.reserve(batch.size());
      for (const auto& p : batch) commands.push_back(p.command);
      replies = conn->Pipeline(commands);
      if (replies.size() != commands.size()) {
        replies.clear();
        return own.Failed();
      }
      for (const auto& r : replies)
        if (redis::IsError(r.get()))
          SPDLOG_WARN("Redis refused a hub publication: {}", std::string_view(r->str, r->len));
    });
    for (size_t i = 0; i < batch.size(); ++i)
      if (batch[i].answered)
        utils::Guard("hub publication answer",
                     [&] { batch[i].answered(i < replies.size() ? replies[i].get() : nullptr); });
  }
}

// Queues a publication; while Redis is away it is dropped at once, as every
// call then knows nothing of other processes. A full queue drops it too: the
// message it carries is stored, and the page finds it when it loads.
bool Publish(Publication p) {
  if (!engine->up) return false;
  {
    std::lock_guard lock(engine->pubs_mu);
    if (engine->pubs.size() < engine->options.publish_queue) {
      engine->pubs.push_back(std::move(p));
      engine->pubs_cv.notify_one();
      return true;
    }
    if (!engine->pubs_full) {
      engine->pubs_full = true;
      SPDLOG_WARN("hub: {} publications wait for Redis; pushes to other processes are dropped",
                  engine->pubs.size());
    }
  }
  engine->publications_dropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void SubscriberLoop() {
  auto backoff = std::chrono::milliseconds(100);
  for (;;) {
    std::string why;
    auto conn = Open(engine->options.wait, &why);
    if (conn) {
      conn->Append({"SUBSCRIBE", engine->Channel(engine->node), engine->prefix + "all"});
      conn->Flush();
      // Both channels confirmed, within the usual bound.
      bool confirmed = true;
      for (int i = 0; i < 2 && confirmed; ++i) confirmed = conn->Read() != nullptr;
      if (confirmed) {
        // Whatever was published before this subscription was missed.
        ForgetAllOnline();
        engine->subscribed = true;
        engine->joined_cv.notify_all();
      }
      // Reads wait as long as nothing is published; a Redis that goes away
      // closes the socket, which ends the read.
      conn->WaitForever();
      for (;;) {
        redis::Reply r = conn->Read();
        if (!r) break;
        backoff = std::chrono::milliseconds(100);
        if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) continue;
        if (redis::Text(r->element[0]).value_or("") != "message") continue;
        auto payload = redis::Text(r->element[2]);
        if (!payload) continue;
        if (auto relay = DecodeRelay(*payload)) {
          if (relay->kind != Relay::Kind::kOffline)
            engine->relayed_in.fetch_add(1, std::memory_order_relaxed);
          utils::Guard("hub relay", [&] { Apply(*relay); });
        } else {
          SPDLOG_WARN("hub: a relay that could not be read was dropped");
        }
      }
      engine->subscribed = false;
      ForgetAllOnline();
      MarkDown(conn->Error());
    }
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, MaxBackoff());
  }
}

std::string RelayText(Relay::Kind kind, const std::string& to, const std::string& arg = "",
                      const std::string& frame = "", std::vector<std::string> skip = {}) {
  return EncodeRelay(Relay{kind, to, arg, frame, std::move(skip)});
}

// What this process did to one of its own pages goes to the shared presence
// once, when it happens. A write that does not land (no connection free in
// time, Redis away, the page not there yet) is put right by the next
// republication of all of this process's pages, which the heartbeat starts.
void WriteThrough(const Script& script, Args args) {
  Lease c;
  auto code = c ? redis::Text(c.Run(script, std::move(args)).get()) : std::nullopt;
  if (!code || *code == "gone") engine->republish = true;
}

utils::Error Refusal(const std::string& code) {
  if (code == "ok") return std::nullopt;
  if (code == "other") return std::string(kBoundToOtherUid);
  if (code == "origin") return std::string(kNotAgentOrigin);
  if (code == "nogroup") return std::string(kNoGroup);
  return std::string(kNoClient);
}

}  // namespace

bool Start(const Options& options) {
  if (engine) return true;
  engine = new Engine;
  engine->options = options;
  engine->node = NewNodeId();
  std::thread(WriterLoop).detach();
  std::thread(PublisherLoop).detach();
  std::thread(SubscriberLoop).detach();
  std::thread(HeartbeatLoop).detach();
  // The listener opens once this process has joined, unless Redis takes
  // longer than a few waits: then it serves alone and joins later.
  {
    std::unique_lock lock(engine->joined_mu);
    engine->joined_cv.wait_for(lock, 5 * options.wait, [] { return engine->up.load(); });
  }
  SPDLOG_INFO("hub engine: redis at {}, this process is {}", options.address.Describe(),
              engine->node);
  return true;
}

bool On() {
  return engine != nullptr;
}

const std::string& NodeId() {
  static const std::string none;
  return engine ? engine->node : none;
}

void Arrived(const std::string& client_id, bool agent_origin, std::function<void()> then) {
  Enqueue(Op{Op::Kind::kArrived, client_id, agent_origin, std::move(then), ""});
}

void Gone(const std::string& client_id, const std::string& uid) {
  Enqueue(Op{Op::Kind::kGone, client_id, false, nullptr, uid});
}

void AfterWrites(std::function<void()> then) {
  Enqueue(Op{Op::Kind::kThen, "", false, std::move(then), ""});
}

std::optional<Page> Find(const std::string& client_id) {
  Lease c;
  if (!c) return std::nullopt;
  auto r = (*c).Command({"HMGET", engine->Key("page", client_id), "node", "uid", "agent"});
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 3) return std::nullopt;
  auto node = redis::Text(r->element[0]);
  if (!node) return std::nullopt;
  return Page{*node, redis::Text(r->element[1]).value_or(""),
              redis::Text(r->element[2]).value_or("") == "1"};
}

std::vector<std::string> ClientsOf(const std::string& uid) {
  Lease c;
  if (!c) return {};
  return redis::Texts((*c).Command({"SMEMBERS", engine->Key("uid", uid)}).get());
}

std::optional<bool> UidOnline(const std::string& uid) {
  uint64_t epoch = 0;
  {
    std::lock_guard lock(engine->online_mu);
    if (engine->up && engine->subscribed && engine->online.count(uid)) return true;
    epoch = engine->online_epoch;
  }
  Lease c;
  if (!c) return std::nullopt;
  auto n = redis::Integer((*c).Command({"SCARD", engine->Key("uid", uid)}).get());
  if (!n) return std::nullopt;
  if (*n > 0) {
    std::lock_guard lock(engine->online_mu);
    if (engine->subscribed && epoch == engine->online_epoch) {
      if (engine->online.size() >= kOnlineKept) engine->online.clear();
      engine->online.insert(uid);
    }
  }
  return *n > 0;
}

std::optional<int64_t> GroupSize(const std::string& group) {
  Lease c;
  if (!c) return std::nullopt;
  auto n = redis::Integer((*c).Command({"SCARD", engine->Key("group", group)}).get());
  if (!n) return std::nullopt;
  return *n;
}

std::vector<std::string> GroupsOf(const std::string& client_id) {
  Lease c;
  if (!c) return {};
  return redis::Texts((*c).Command({"SMEMBERS", engine->Key("pagegroups", client_id)}).get());
}

void BoundHere(const std::string& client_id, const std::string& uid) {
  WriteThrough(engine->bind, {client_id, uid, "0", "0", engine->node, ""});
}

void JoinedHere(const std::string& client_id, const std::string& group) {
  WriteThrough(engine->group, {client_id, group, "1", engine->node, ""});
}

void LeftHere(const std::string& client_id, const std::string& group) {
  WriteThrough(engine->group, {client_id, group, "0", engine->node, ""});
}

utils::Error Bind(const std::string& client_id, const std::string& uid, bool keep_other) {
  Lease c;
  if (!c) return std::string(kNoClient);
  auto r = c.Run(engine->bind, {client_id, uid, keep_other ? "1" : "0", IsAgentUid(uid) ? "1" : "0",
                                engine->node, RelayText(Relay::Kind::kBind, client_id, uid)});
  auto code = redis::Text(r.get());
  if (!code) return std::string(kNoClient);
  if (*code == "ok") engine->relayed_out.fetch_add(1, std::memory_order_relaxed);
  return Refusal(*code);
}

utils::Error Join(const std::string& client_id, const std::string& group) {
  Lease c;
  if (!c) return std::string(kPageOffline);
  auto r = c.Run(engine->group, {client_id, group, "1", engine->node,
                                 RelayText(Relay::Kind::kJoin, client_id, group)});
  auto code = redis::Text(r.get()).value_or("gone");
  if (code == "gone") return std::string(kPageOffline);
  return Refusal(code);
}

utils::Error Leave(const std::string& client_id, const std::string& group) {
  Lease c;
  if (!c) return std::string(kNoGroup);
  auto r = c.Run(engine->group, {client_id, group, "0", engine->node,
                                 RelayText(Relay::Kind::kLeave, client_id, group)});
  return Refusal(redis::Text(r.get()).value_or("nogroup"));
}

bool Close(const std::string& client_id) {
  // Behind whatever this process published before (a last notice to the
  // page), and answered within redis_wait_ms.
  auto found = std::make_shared<std::promise<bool>>();
  auto answer = found->get_future();
  if (!Publish(
          {EvalArgs(engine->send_client, {client_id, RelayText(Relay::Kind::kClose, client_id)}),
           [found](const redisReply* r) { found->set_value(redis::Integer(r).value_or(0) > 0); }}))
    return false;
  return answer.wait_for(engine->options.wait) == std::future_status::ready && answer.get();
}

void SendToUid(const std::string& uid, const std::string& frame,
               const std::vector<std::string>& reached_here) {
  Args args{uid, engine->node, RelayText(Relay::Kind::kUid, uid, "", frame, reached_here)};
  args.insert(args.end(), reached_here.begin(), reached_here.end());
  Publish({EvalArgs(engine->send_uid, std::move(args)),
           [reached = reached_here.size()](const redisReply* r) {
             if (redis::Integer(r).value_or(0) > static_cast<long long>(reached))
               engine->relayed_out.fetch_add(1, std::memory_order_relaxed);
           }});
}

void SendToClient(const std::string& client_id, const std::string& frame) {
  Publish({EvalArgs(engine->send_client,
                    {client_id, RelayText(Relay::Kind::kClient, client_id, "", frame)}),
           [](const redisReply* r) {
             if (redis::Integer(r).value_or(0) > 0)
               engine->relayed_out.fetch_add(1, std::memory_order_relaxed);
           }});
}

void SendToAll(const std::string& frame, const std::vector<std::string>& excluded) {
  Publish({{"PUBLISH", engine->prefix + "all",
            RelayText(Relay::Kind::kAll, "", engine->node, frame, excluded)},
           [](const redisReply* r) {
             if (r) engine->relayed_out.fetch_add(1, std::memory_order_relaxed);
           }});
}

utils::Error Probe(std::chrono::milliseconds within) {
  if (!engine) return std::nullopt;
  // Ready means joined: a Redis that answers again is not enough until this
  // process has published its pages there.
  if (!engine->up) return std::string("not joined to the shared hub");
  std::string why;
  auto conn = Open(within, &why);
  if (!conn) return why;
  auto pong = conn->Command({"PING"});
  if (!pong) return conn->Error();
  if (redis::IsError(pong.get())) return std::string(pong->str, pong->len);
  return std::nullopt;
}

Stats GetStats() {
  Stats s;
  if (!engine) return s;
  s.up = engine->up;
  s.outages = engine->outages.load(std::memory_order_relaxed);
  s.relayed_out = engine->relayed_out.load(std::memory_order_relaxed);
  s.relayed_in = engine->relayed_in.load(std::memory_order_relaxed);
  s.publications_dropped = engine->publications_dropped.load(std::memory_order_relaxed);
  {
    std::lock_guard lock(engine->pubs_mu);
    s.publications_queued = engine->pubs.size();
  }
  s.reaped_pages = engine->reaped.load(std::memory_order_relaxed);
  std::lock_guard lock(engine->ops_mu);
  s.writer_queued = engine->ops.size();
  return s;
}

void Stop(Clock::time_point deadline) {
  if (!engine) return;
  {
    std::unique_lock lock(engine->ops_mu);
    engine->ops_cv.wait_until(lock, deadline,
                              [] { return engine->ops.empty() && !engine->writing; });
  }
  Lease c;
  if (!c) return;
  auto pages = redis::Texts((*c).Command({"SMEMBERS", engine->Key("pages", engine->node)}).get());
  std::vector<Args> commands;
  for (const auto& id : pages) commands.push_back(EvalArgs(engine->forget, ForgetArgs(id)));
  commands.push_back(
      {"DEL", engine->Key("pages", engine->node), engine->Key("node", engine->node)});
  commands.push_back({"SREM", engine->prefix + "nodes", engine->node});
  WriteAll(*c, commands);
}

}  // namespace hub::remote
