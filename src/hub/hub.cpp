#include "hub/hub.h"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "hub/local.h"
#include "hub/remote.h"
#include "utils/console.h"
#include "utils/date.h"
#include "utils/guard.h"
#include "utils/json.h"
#include "utils/settings.h"

namespace hub {
namespace {

// client id -> connection
struct ClientsTable {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Connection>> conns;
};

// client id -> uid, and the index uid -> client ids that saves a scan of all
// bindings on every send to a uid. Both change under the one lock.
struct UidsTable {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> uid_of;
  std::unordered_map<std::string, std::vector<std::string>> clients_of;
};

// group -> members in order of joining, and client id -> its groups in the
// same order. Joins and leaves create and delete groups, so they take the
// table's write lock as a whole: a join can never land in a group that a
// concurrent last leave is deleting.
struct GroupsTable {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::vector<std::string>> members;
  std::unordered_map<std::string, std::vector<std::string>> groups_of;
};

// Never destroyed, like Msg: readers and timers may outlive main's return.
ClientsTable& clientsList = *new ClientsTable;
UidsTable& clientUids = *new UidsTable;
GroupsTable& groupsList = *new GroupsTable;

const std::string kNotConnected(kNoClient);

bool Erase(std::vector<std::string>& v, const std::string& s) {
  auto it = std::find(v.begin(), v.end(), s);
  if (it == v.end()) return false;
  v.erase(it);
  return true;
}

std::string Quote(const std::string& s) {
  return utils::JsonWrite(boost::json::value(boost::json::string_view(s.data(), s.size())));
}

std::string RandomClientId() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("RAND_bytes failed");
  static const char* const kHex = "0123456789abcdef";
  std::string id = "0x";
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

std::shared_ptr<Connection> Find(const std::string& client_id) {
  std::shared_lock lock(clientsList.mu);
  auto it = clientsList.conns.find(client_id);
  return it == clientsList.conns.end() ? nullptr : it->second;
}

// A peer that lets its queue grow past the limits is not reading: rather than
// hold an unbounded backlog for it, the connection is dropped.
std::atomic<uint64_t> frames_dropped{0};
std::atomic<uint64_t> slow_consumers{0};

void Offer(const std::string& client_id, Connection& conn,
           const std::shared_ptr<const std::string>& frame, const QueueLimits& limits) {
  const Backlog backlog = conn.Deliver(frame);
  if (backlog.frames == 0) {
    // The connection was shut before the frame reached it.
    frames_dropped.fetch_add(1, std::memory_order_relaxed);
  } else if (limits.Passed(backlog)) {
    SPDLOG_WARN("ws client {} is a slow consumer, closing it", client_id);
    slow_consumers.fetch_add(1, std::memory_order_relaxed);
    conn.Shutdown();
  }
}

void Unbind(const std::string& client_id, const std::string* only_uid = nullptr) {
  std::unique_lock lock(clientUids.mu);
  auto it = clientUids.uid_of.find(client_id);
  if (it == clientUids.uid_of.end()) return;
  if (only_uid && it->second != *only_uid) return;
  auto idx = clientUids.clients_of.find(it->second);
  if (idx != clientUids.clients_of.end()) {
    Erase(idx->second, client_id);
    if (idx->second.empty()) clientUids.clients_of.erase(idx);
  }
  clientUids.uid_of.erase(it);
}

// Group changes are applied here and now, under the table's lock: the event
// task has nothing to do with them, so they never queue on Msg and never wait
// behind whatever the readers parked there.
utils::Error LeaveGroup(const std::string& client_id, const std::string& group) {
  std::unique_lock lock(groupsList.mu);
  auto it = groupsList.members.find(group);
  if (it == groupsList.members.end()) return std::string(kNoGroup);
  if (!Erase(it->second, client_id)) return kNotConnected;
  auto mine = groupsList.groups_of.find(client_id);
  if (mine != groupsList.groups_of.end()) {
    Erase(mine->second, group);
    if (mine->second.empty()) groupsList.groups_of.erase(mine);
  }
  if (it->second.empty()) groupsList.members.erase(it);
  return std::nullopt;
}

std::vector<std::string> LocalGroupsOf(const std::string& client_id) {
  std::shared_lock lock(groupsList.mu);
  auto it = groupsList.groups_of.find(client_id);
  if (it == groupsList.groups_of.end()) return {};
  return it->second;
}

std::optional<std::string> LocalUidOf(const std::string& client_id) {
  std::shared_lock lock(clientUids.mu);
  auto it = clientUids.uid_of.find(client_id);
  if (it == clientUids.uid_of.end()) return std::nullopt;
  return it->second;
}

// The live pages of this process bound to the uid; stale bindings dropped.
std::vector<std::string> LocalClientsOf(const std::string& uid) {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(clientUids.mu);
    auto it = clientUids.clients_of.find(uid);
    if (it != clientUids.clients_of.end()) ids = it->second;
  }
  std::vector<std::string> live;
  live.reserve(ids.size());
  for (auto& id : ids) {
    if (Find(id))
      live.push_back(std::move(id));
    else
      Unbind(id, &uid);
  }
  return live;
}

// Forgets the client id everywhere and leaves its groups. Never waits.
void Forget(const std::string& client_id, const std::shared_ptr<Connection>& record) {
  {
    std::unique_lock lock(clientsList.mu);
    clientsList.conns.erase(client_id);
  }
  const auto uid = LocalUidOf(client_id);
  Unbind(client_id);
  if (record) record->Shutdown();
  for (const auto& g : LocalGroupsOf(client_id)) LeaveGroup(client_id, g);
  if (remote::On()) remote::Gone(client_id, uid.value_or(""));
}

void ArmPing(std::shared_ptr<boost::asio::steady_timer> timer,
             std::chrono::steady_clock::duration period) {
  timer->expires_after(period);
  timer->async_wait([timer, period](const boost::system::error_code& ec) {
    if (ec) return;
    // Each process pings its own pages.
    utils::Guard("wsping", [] {
      local::DeliverToAll(
          std::make_shared<const std::string>(EncodeMessage({utils::Now(), "ping", ""})), {});
    });
    ArmPing(timer, period);
  });
}

}  // namespace

QueueLimits QueueLimits::FromConfig() {
  const utils::Settings& s = utils::GetSettings();
  QueueLimits l;
  l.frames = static_cast<size_t>(std::max<int64_t>(1, s.ws_queue_limit));
  l.bytes = static_cast<size_t>(std::max<int64_t>(1, s.ws_queue_bytes));
  return l;
}

std::string EncodeMessage(const Message& m) {
  std::string out = "{\"message\":";
  out += Quote(m.message);
  out += ",\"type\":";
  out += Quote(m.type);
  out += ",\"clientid\":";
  out += Quote(m.clientid);
  out += '}';
  return out;
}

std::string ConnectInit(std::shared_ptr<Connection> conn) {
  const bool agent_origin = conn->AgentOrigin();
  std::string id;
  {
    std::unique_lock lock(clientsList.mu);
    do id = RandomClientId();
    while (clientsList.conns.count(id));
    clientsList.conns.emplace(id, std::move(conn));
  }
  // Called on an I/O thread: parks the event when Msg is full. The reader
  // starts after this and its events queue behind the join. With Redis the
  // page is greeted (and so learns its id) only once the other processes can
  // find it.
  Event join{{"用户加入", "join", id}, Origin::kHub};
  if (remote::On())
    remote::Arrived(id, agent_origin, [join] { Msg.PushAsync({join}); });
  else
    Msg.PushAsync({std::move(join)});
  return id;
}

std::optional<Message> DecodeFrame(std::string_view frame) {
  boost::system::error_code ec;
  boost::json::value v =
      boost::json::parse(boost::json::string_view(frame.data(), frame.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  Message m;
  for (const auto& member : v.get_object()) {
    std::string key(member.key());
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string* field = key == "message"    ? &m.message
                         : key == "type"     ? &m.type
                         : key == "clientid" ? &m.clientid
                                             : nullptr;
    if (!field) continue;
    if (!member.value().is_string()) return std::nullopt;
    const auto& s = member.value().get_string();
    field->assign(s.data(), s.size());
  }
  return m;
}

bool QueueFrame(const std::string& client_id, Message m, std::function<void()> resume) {
  m.clientid = client_id;
  return Msg.PushAsync({Event{std::move(m), Origin::kBrowser}}, std::move(resume));
}

void ReaderGone(const std::string& client_id) {
  Event departure{{DeparturePayload(client_id), "level", client_id}, Origin::kDeparture};
  auto conn = Find(client_id);
  Forget(client_id, nullptr);
  // Shut only once forgotten: when the peer sees the end, no send reaches it.
  if (conn) conn->Shutdown();
  // Queued only now, after the tables forgot the client id (and, with Redis,
  // after the shared presence did): the event task asks whether the visitor
  // still has another connection, and this one must not count.
  if (remote::On())
    remote::AfterWrites([departure] { Msg.PushAsync({departure}); });
  else
    Msg.PushAsync({std::move(departure)});
}

void close(const std::string& client_id, std::shared_ptr<Connection> record) {
  Forget(client_id, record);
}

std::string DeparturePayload(const std::string& client_id) {
  return local::DepartureText(LocalGroupsOf(client_id), LocalUidOf(client_id).value_or(""));
}

utils::Error WsSendToClient(const std::string& client_id, const Message& m) {
  auto conn = Find(client_id);
  if (!conn) {
    if (!remote::On() || !remote::Find(client_id)) return kNotConnected;
    remote::SendToClient(client_id, EncodeMessage(m));
    return std::nullopt;
  }
  Offer(client_id, *conn, std::make_shared<const std::string>(EncodeMessage(m)),
        QueueLimits::FromConfig());
  return std::nullopt;
}

utils::Error WsSendToUid(const std::string& uid, const Message& m) {
  utils::Error last;
  std::shared_ptr<const std::string> frame;
  const auto limits = QueueLimits::FromConfig();
  std::vector<std::string> reached;
  for (const auto& id : LocalClientsOf(uid)) {
    auto conn = Find(id);
    if (!conn) {
      last = kNotConnected;
      continue;
    }
    if (!frame) frame = std::make_shared<const std::string>(EncodeMessage(m));
    Offer(id, *conn, frame, limits);
    reached.push_back(id);
    last.reset();
  }
  if (!remote::On()) return last;
  // Other processes may hold pages of the uid too. With none here, a uid the
  // shared presence does not know online (usually remembered from the check
  // before the send) is not published for at all.
  if (reached.empty()) {
    if (!remote::UidOnline(uid).value_or(false)) return kNotConnected;
    last.reset();
  }
  remote::SendToUid(uid, frame ? *frame : EncodeMessage(m), reached);
  return last;
}

void WsSendToAll(const Message& m, const std::vector<std::string>& excluded) {
  auto frame = std::make_shared<const std::string>(EncodeMessage(m));
  local::DeliverToAll(frame, excluded);
  if (remote::On()) remote::SendToAll(*frame, excluded);
}

namespace {

// The refusal of an agent's uid on a page of a foreign origin, logged once
// here whichever process holds the page.
utils::Error ForeignOrigin(const std::string& client_id) {
  SPDLOG_WARN("ws client {} was opened by a page outside agent_origins: no agent's page",
              client_id);
  return std::string(kNotAgentOrigin);
}

utils::Error AgentOriginCheck(const std::string& client_id, const Connection* conn) {
  if (!conn || conn->AgentOrigin()) return std::nullopt;
  return ForeignOrigin(client_id);
}

// Binds client_id to uid in this process's tables; a connection bound to
// another uid is moved over, or, with keep_other, left where it is. `changed`
// tells whether the binding is new: binding a page again to its own uid, as
// every message of its sender does, changes nothing.
utils::Error BindHere(const std::string& client_id, const std::string& uid, bool keep_other,
                      bool* changed = nullptr) {
  {
    std::unique_lock lock(clientUids.mu);
    auto [it, fresh] = clientUids.uid_of.try_emplace(client_id, uid);
    if (!fresh && it->second != uid) {
      if (keep_other) return std::string(kBoundToOtherUid);
      auto idx = clientUids.clients_of.find(it->second);
      if (idx != clientUids.clients_of.end()) {
        Erase(idx->second, client_id);
        if (idx->second.empty()) clientUids.clients_of.erase(idx);
      }
      it->second = uid;
      fresh = true;
    }
    if (fresh) clientUids.clients_of[uid].push_back(client_id);
    if (changed) *changed = fresh;
  }
  // The connection may have been forgotten between the check and the binding;
  // its clean-up has then already run, so the stale binding is ours to drop.
  if (!Find(client_id)) Unbind(client_id, &uid);
  return std::nullopt;
}

utils::Error Bind(const std::string& client_id, const std::string& uid, bool keep_other) {
  auto conn = Find(client_id);
  // A page of another process: checked and bound on the shared presence.
  if (!conn) {
    if (!remote::On()) return kNotConnected;
    auto err = remote::Bind(client_id, uid, keep_other);
    return err && *err == kNotAgentOrigin ? ForeignOrigin(client_id) : err;
  }
  // Every way an agent's page is bound (log-in, bindws, a send) ends here.
  if (IsAgentUid(uid))
    if (auto err = AgentOriginCheck(client_id, conn.get())) return err;
  bool changed = false;
  if (auto err = BindHere(client_id, uid, keep_other, &changed)) return err;
  // Seen by the other processes before the caller answers. A binding that was
  // there already is on the shared presence too: whatever Redis loses of this
  // process's pages (an outage, a lapsed heartbeat, a write it refused) is
  // published again whole.
  if (changed && remote::On()) remote::BoundHere(client_id, uid);
  return std::nullopt;
}

utils::Error JoinHere(const std::string& client_id, const std::string& group) {
  if (!Find(client_id)) return std::string(kPageOffline);
  {
    std::unique_lock lock(groupsList.mu);
    auto& members = groupsList.members[group];
    if (std::find(members.begin(), members.end(), client_id) == members.end()) {
      members.push_back(client_id);
      groupsList.groups_of[client_id].push_back(group);
    }
  }
  // As with bindings: a connection forgotten meanwhile must not stay a member.
  if (!Find(client_id)) LeaveGroup(client_id, group);
  return std::nullopt;
}

}  // namespace

utils::Error WsBindUid(const std::string& client_id, const std::string& uid) {
  return Bind(client_id, uid, false);
}

utils::Error WsBindUidOnce(const std::string& client_id, const std::string& uid) {
  return Bind(client_id, uid, true);
}

utils::Error WsAgentOriginCheck(const std::string& client_id) {
  if (auto conn = Find(client_id)) return AgentOriginCheck(client_id, conn.get());
  if (!remote::On()) return std::nullopt;
  auto page = remote::Find(client_id);
  if (!page || page->agent_origin) return std::nullopt;
  return ForeignOrigin(client_id);
}

std::vector<std::string> WsGetClientIdByUid(const std::string& uid) {
  std::vector<std::string> ids = LocalClientsOf(uid);
  if (!remote::On()) return ids;
  for (auto& id : remote::ClientsOf(uid))
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  return ids;
}

std::optional<std::string> WsGetUidByClientId(const std::string& client_id) {
  if (auto uid = LocalUidOf(client_id)) return uid;
  if (!remote::On() || Find(client_id)) return std::nullopt;
  auto page = remote::Find(client_id);
  if (!page || page->uid.empty()) return std::nullopt;
  return page->uid;
}

bool WsIsOnline(const std::string& client_id) {
  if (Find(client_id)) return true;
  return remote::On() && remote::Find(client_id).has_value();
}

bool WsIsUidOnline(const std::string& uid) {
  if (!LocalClientsOf(uid).empty()) return true;
  return remote::On() && remote::UidOnline(uid).value_or(false);
}

// No "level" event: the action that closes reports the departure itself (the
// event task would do nothing with it), and a request worker must not wait
// behind a full event queue. The reader's clean-up that follows queues its own.
utils::Error WsCloseClient(const std::string& client_id) {
  auto conn = Find(client_id);
  if (!conn) {
    if (remote::On() && remote::Close(client_id)) return std::nullopt;
    return kNotConnected;
  }
  close(client_id, conn);
  return std::nullopt;
}

utils::Error WsCloseUid(const std::string& uid) {
  auto ids = WsGetClientIdByUid(uid);
  if (ids.empty()) return "该ID没有绑定ws";
  for (const auto& id : ids) WsCloseClient(id);
  return std::nullopt;
}

utils::Error WsJoinGroup(const std::string& client_id, const std::string& group) {
  if (group.empty()) return std::string(kNoGroup);
  if (!Find(client_id))
    return remote::On() ? remote::Join(client_id, group) : std::string(kPageOffline);
  if (auto err = JoinHere(client_id, group)) return err;
  if (remote::On()) remote::JoinedHere(client_id, group);
  return std::nullopt;
}

utils::Error WsLeaveGroup(const std::string& client_id, const std::string& group) {
  if (!Find(client_id) && remote::On()) return remote::Leave(client_id, group);
  auto err = LeaveGroup(client_id, group);
  if (!err && remote::On()) remote::LeftHere(client_id, group);
  return err;
}

int64_t WsGetClientIdCountByGroup(const std::string& group) {
  if (remote::On())
    if (auto n = remote::GroupSize(group)) return *n;
  std::shared_lock lock(groupsList.mu);
  auto it = groupsList.members.find(group);
  return it == groupsList.members.end() ? 0 : static_cast<int64_t>(it->second.size());
}

std::vector<std::string> WsGetGroupCountByClientId(const std::string& client_id) {
  if (!remote::On() || Find(client_id)) return LocalGroupsOf(client_id);
  return remote::GroupsOf(client_id);
}

namespace local {

void DeliverToUid(const std::string& uid, const std::shared_ptr<const std::string>& frame,
                  const std::vector<std::string>& skip) {
  const auto limits = QueueLimits::FromConfig();
  for (const auto& id : LocalClientsOf(uid)) {
    if (std::find(skip.begin(), skip.end(), id) != skip.end()) continue;
    if (auto conn = Find(id)) Offer(id, *conn, frame, limits);
  }
}

void DeliverToClient(const std::string& client_id,
                     const std::shared_ptr<const std::string>& frame) {
  if (auto conn = Find(client_id)) Offer(client_id, *conn, frame, QueueLimits::FromConfig());
}

void DeliverToAll(const std::shared_ptr<const std::string>& frame,
                  const std::vector<std::string>& excluded) {
  std::vector<std::pair<std::string, std::shared_ptr<Connection>>> snapshot;
  {
    std::shared_lock lock(clientsList.mu);
    snapshot.reserve(clientsList.conns.size());
    for (const auto& [id, conn] : clientsList.conns)
      if (std::find(excluded.begin(), excluded.end(), id) == excluded.end())
        snapshot.emplace_back(id, conn);
  }
  const auto limits = QueueLimits::FromConfig();
  for (const auto& [id, conn] : snapshot) Offer(id, *conn, frame, limits);
}

void Bind(const std::string& client_id, const std::string& uid) {
  if (Find(client_id)) BindHere(client_id, uid, false);
}

void Join(const std::string& client_id, const std::string& group) {
  JoinHere(client_id, group);
}

void Leave(const std::string& client_id, const std::string& group) {
  LeaveGroup(client_id, group);
}

void Close(const std::string& client_id) {
  if (auto conn = Find(client_id)) close(client_id, conn);
}

std::vector<Page> Snapshot() {
  std::vector<Page> pages;
  {
    std::shared_lock lock(clientsList.mu);
    pages.reserve(clientsList.conns.size());
    for (const auto& [id, conn] : clientsList.conns)
      pages.push_back(Page{id, conn->AgentOrigin(), "", {}});
  }
  for (auto& p : pages) {
    p.uid = LocalUidOf(p.client_id).value_or("");
    p.groups = LocalGroupsOf(p.client_id);
  }
  return pages;
}

std::string DepartureText(const std::vector<std::string>& groups, const std::string& uid) {
  std::string out = "{\"group\":";
  if (groups.empty()) {
    out += "null";
  } else {
    boost::json::array arr;
    for (const auto& g : groups) arr.emplace_back(boost::json::string_view(g.data(), g.size()));
    out += utils::JsonWrite(arr);
  }
  out += ",\"uid\":";
  out += Quote(uid);
  out += '}';
  return out;
}

}  // namespace local

void StartKeepAlive(boost::asio::io_context& ioc, std::chrono::steady_clock::duration period) {
  ArmPing(std::make_shared<boost::asio::steady_timer>(ioc), period);
}

void wsping(boost::asio::io_context& ioc) {
  StartKeepAlive(ioc, std::chrono::seconds(HandshakeTimeout));
}

Stats GetStats() {
  Stats s;
  {
    std::shared_lock lock(clientsList.mu);
    s.clients = clientsList.conns.size();
  }
  {
    std::shared_lock lock(clientUids.mu);
    s.uids = clientUids.clients_of.size();
  }
  {
    std::shared_lock lock(groupsList.mu);
    s.groups = groupsList.members.size();
  }
  s.frames_dropped = frames_dropped.load(std::memory_order_relaxed);
  s.slow_consumers_closed = slow_consumers.load(std::memory_order_relaxed);
  s.events_queued = Msg.Size();
  return s;
}

}  // namespace hub
