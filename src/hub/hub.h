#pragma once
// The hub: every live WebSocket connection of the process, the uids bound to
// them, the groups they joined, and the event queue `Msg` that the hub event
// task consumes. Nothing here touches the network directly: a connection is
// anything that implements `Connection`, so the network session and the unit
// tests' fakes are handled alike.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/value.h"

namespace hub {

// Also the keep-alive period, in seconds.
inline constexpr int HandshakeTimeout = 10;

// The uids pages are bound to: an agent's ("business_<id>") and a visitor's
// ("visiter_<id>").
inline std::string AgentUid(std::string_view id) {
  return "business_" + std::string(id);
}
inline std::string AgentUid(int64_t id) {
  return AgentUid(std::to_string(id));
}
inline bool IsAgentUid(std::string_view uid) {
  return uid.starts_with("business_");
}
inline std::string VisiterUid(std::string_view id) {
  return "visiter_" + std::string(id);
}
inline std::string VisiterUid(int64_t id) {
  return VisiterUid(std::to_string(id));
}

// The one message shape of the hub, on the wire and on the event queue.
struct Message {
  std::string message;
  std::string type;
  std::string clientid;

  friend bool operator==(const Message&, const Message&) = default;
};

// {"message":..,"type":..,"clientid":..} in exactly that key order.
std::string EncodeMessage(const Message& m);

// What waits on a connection, the frame being written included.
struct Backlog {
  size_t frames = 0;
  size_t bytes = 0;
};

// One live connection as the hub sees it. Both calls may come from any thread
// and must never wait for the network.
class Connection {
 public:
  virtual ~Connection() = default;
  // Appends one encoded text frame to the outgoing queue, which is written in
  // order. Returns what is waiting now, this frame included; nothing when the
  // connection is already shut and the frame was dropped.
  virtual Backlog Deliver(std::shared_ptr<const std::string> frame) = 0;
  // Closes the network connection. The pending read then fails and the
  // reader's clean-up (`ReaderGone`) forgets the client id.
  virtual void Shutdown() = 0;
  // Whether the page behind the connection may be an agent's: it was opened
  // from an origin agents work from (`agent_origins`). Any page may be a
  // visitor's: tenants' sites embed the chat window.
  virtual bool AgentOrigin() const = 0;
};

// How much a peer may leave unread (`ws_queue_limit` frames, `ws_queue_bytes`
// bytes): past either it is not reading, and is dropped rather than buffered for.
struct QueueLimits {
  size_t frames = 1000;
  size_t bytes = 4 * 1024 * 1024;

  static QueueLimits FromConfig();
  bool Passed(const Backlog& b) const { return b.frames > frames || b.bytes > bytes; }
};

// Where a queued event came from. Only the event task looks at it; it never
// goes on the wire.
enum class Origin {
  kHub,        // join of a new connection
  kBrowser,    // a frame the browser sent
  kDeparture,  // the reader's clean-up: the peer went away
};

struct Event {
  Message msg;
  Origin origin = Origin::kHub;
};

// Bounded FIFO with one consumer. Producers never wait: PushAsync parks the
// events that find it full and calls `resume` once they are in the queue, so a
// paused reader knows when to read on. Parked events keep their place: nothing
// overtakes them. Only what the event task acts on is queued (a new
// connection's join, a browser's frames, a departure); group changes and
// server-side closes are applied by the hub directly.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}

  // True when every event went in at once (resume is then not called).
  bool PushAsync(std::vector<Event> evs, std::function<void()> resume = nullptr);
  Event Pop();
  std::optional<Event> TryPop();
  std::optional<Event> PopFor(std::chrono::milliseconds wait);
  size_t Size() const;

 private:
  struct Parked {
    std::deque<Event> events;
    std::function<void()> resume;
  };
  // Moves parked events into free places; returns the resumes now due.
  std::vector<std::function<void()>> RefillLocked();
  Event TakeLocked(std::unique_lock<std::mutex>& lock);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::deque<Event> queue_;
  std::deque<Parked> parked_;
};

// The hub event queue, capacity 10. Lives for the whole process.
extern EventQueue& Msg;

// Registers a connection: new client id, entry in the client table, "join"
// event queued (without waiting). Returns the client id.
std::string ConnectInit(std::shared_ptr<Connection> conn);

// The reader's side, shared by the network session and tests.
// A frame as a Message: a JSON object whose members message/type/clientid
// (any letter case) are texts when present. nullopt ends the connection.
std::optional<Message> DecodeFrame(std::string_view frame);
// Queues a browser's message with its own client id. True when queued at
// once; otherwise the reader must pause until `resume` is called.
bool QueueFrame(const std::string& client_id, Message m, std::function<void()> resume);
// The clean-up after a reader ended: "level" event with the departure payload,
// network connection closed, client id forgotten, groups left. Never waits.
void ReaderGone(const std::string& client_id);

// Forgets a client id in every table and leaves its groups; closes the
// network connection when the record is given. Queues nothing, never waits.
void close(const std::string& client_id, std::shared_ptr<Connection> record = nullptr);

// kNoClient when no such page is known, here or (with Redis) on the shared
// presence; a frame for another process's page is handed to the publisher.
utils::Error WsSendToClient(const std::string& client_id, const Message& m);
utils::Error WsSendToUid(const std::string& uid, const Message& m);
void WsSendToAll(const Message& m, const std::vector<std::string>& excluded = {});
utils::Error WsBindUid(const std::string& client_id, const std::string& uid);
// The hub's refusals, the same whichever process holds the page.
inline constexpr std::string_view kNoClient = "客户端不存在";
inline constexpr std::string_view kNoGroup = "分组不存在";
inline constexpr std::string_view kPageOffline = "当前用户不在线";
// What WsBindUidOnce answers for a connection that another uid holds.
inline constexpr std::string_view kBoundToOtherUid = "已绑定其他uid";
// What both answer for an agent's uid on a connection whose page came from
// an origin agents do not work from (Connection::AgentOrigin).
inline constexpr std::string_view kNotAgentOrigin = "页面来源不允许绑定客服";
// WsBindUid for actions: binding the same uid again is fine, but a connection
// bound to another uid stays with it (kBoundToOtherUid), so nobody can take
// over somebody else's page by naming its client id.
utils::Error WsBindUidOnce(const std::string& client_id, const std::string& uid);
// kNotAgentOrigin when the connection's page may not be an agent's
// (Connection::AgentOrigin); nothing otherwise, for a connection gone too.
utils::Error WsAgentOriginCheck(const std::string& client_id);
std::vector<std::string> WsGetClientIdByUid(const std::string& uid);
std::optional<std::string> WsGetUidByClientId(const std::string& client_id);
bool WsIsOnline(const std::string& client_id);
bool WsIsUidOnline(const std::string& uid);
utils::Error WsCloseClient(const std::string& client_id);
utils::Error WsCloseUid(const std::string& uid);
utils::Error WsJoinGroup(const std::string& client_id, const std::string& group);
utils::Error WsLeaveGroup(const std::string& client_id, const std::string& group);
int64_t WsGetClientIdCountByGroup(const std::string& group);
std::vector<std::string> WsGetGroupCountByClientId(const std::string& client_id);

// {"group":[...] or null,"uid":"..."} for a client id, from the tables as they are.
std::string DeparturePayload(const std::string& client_id);

// The hub's size and what it gave up, for the metrics.
struct Stats {
  size_t clients = 0;  // live connections
  size_t uids = 0;     // uids with at least one live connection
  size_t groups = 0;
  size_t events_queued = 0;            // on Msg, waiting for the event task
  uint64_t frames_dropped = 0;         // offered to a connection already shut
  uint64_t slow_consumers_closed = 0;  // closed for leaving too much unread
};
Stats GetStats();

// Keep-alive: every `period`, a "ping" message with the local date to everybody.
void StartKeepAlive(boost::asio::io_context& ioc, std::chrono::steady_clock::duration period);
void wsping(boost::asio::io_context& ioc);  // with the HandshakeTimeout period

}  // namespace hub
