#include "chat/events.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "chat/presence.h"
#include "utils/common.h"
#include "utils/console.h"
#include "utils/guard.h"
#include "utils/sync.h"

namespace chat {
namespace {

using hub::Event;
using hub::Origin;

// Text of a typing notice's agent id: texts as sent, whole numbers in decimal
// (however the browser wrote them), other numbers in GetString's form, and
// anything else empty.
std::string MemberText(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  if (!v) return "";
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_double()) {
    double d = v->get_double();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18)
      return std::to_string(static_cast<int64_t>(d));
    return utils::GetString(utils::Value(d));
  }
  return "";
}

int64_t MemberInt(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_string()) return utils::GetInt(utils::Value(std::string(v->get_string())));
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return utils::GetInt(utils::Value(static_cast<double>(v->get_uint64())));
  if (v->is_double()) return utils::GetInt(utils::Value(v->get_double()));
  return 0;
}

// The visitor id of a uid "visiter_<id>" with id > 0, as written in the uid.
std::optional<std::string> VisiterOf(const std::string& uid) {
  if (utils::Empty(utils::Value(uid))) return std::nullopt;
  auto sep = uid.find('_');
  if (sep == std::string::npos || uid.find('_', sep + 1) != std::string::npos) return std::nullopt;
  if (uid.compare(0, sep, "visiter") != 0) return std::nullopt;
  std::string id = uid.substr(sep + 1);
  if (utils::GetInt(utils::Value(id)) <= 0) return std::nullopt;
  return id;
}

// The stop's mark: an event of the hub's own origin with a type that nothing
// else queues. Msg is a FIFO with one consumer, so once a mark is handled,
// every event queued before it has been too.
constexpr std::string_view kDrainMark = "\x01drain";
std::mutex marks_mu;
std::condition_variable marks_cv;
uint64_t marks_sent = 0;  // under marks_mu
uint64_t marks_seen = 0;  // under marks_mu
std::atomic<uint64_t> events_handled{0};
std::atomic<bool> task_started{false};

void SeeMark(const std::string& number) {
  {
    std::lock_guard lock(marks_mu);
    marks_seen = std::max<uint64_t>(marks_seen, std::stoull(number));
  }
  marks_cv.notify_all();
}

// The uid a departure payload recorded, or "" when it has none.
std::string PayloadUid(const std::string& payload) {
  boost::system::error_code ec;
  auto v = boost::json::parse(payload, ec);
  if (ec || !v.is_object()) return "";
  const auto* uid = v.get_object().if_contains("uid");
  return uid && uid->is_string() ? std::string(uid->get_string()) : "";
}

}  // namespace

std::optional<std::string> DepartedVisiter(const Event& ev) {
  switch (ev.origin) {
    case Origin::kBrowser: {
      // A browser's payload is not to be trusted; only its binding counts.
      auto uid = hub::WsGetUidByClientId(ev.msg.clientid);
      if (!uid) return std::nullopt;
      return VisiterOf(*uid);
    }
    case Origin::kDeparture: {
      // The binding is gone by now; the payload kept the uid. A visitor with
      // another page still open has not left.
      std::string uid = PayloadUid(ev.msg.message);
      auto visiter = VisiterOf(uid);
      if (visiter && !hub::WsIsUidOnline(uid)) return visiter;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

void level(const Event& ev) {
  auto visiter = DepartedVisiter(ev);
  if (!visiter) return;
  // The notice reads the database: a side thread writes it. The event task
  // never waits for a pool nor takes the work on itself, so with the pool full
  // the notice is dropped and counted.
  Departed(*visiter, ev.msg.clientid, utils::WhenFull::kDrop);
}

void inputIng(const Event& ev) {
  boost::system::error_code ec;
  auto v = boost::json::parse(ev.msg.message, ec);
  if (ec || !v.is_object()) return;
  const auto& o = v.get_object();
  std::string business_user_id = MemberText(o, "business_user_id");
  std::string visiter_id = std::to_string(MemberInt(o, "visiter_id"));
  const auto* src = o.if_contains("source");
  if (!src || !src->is_string()) return;
  std::string_view source = src->get_string();

  std::string business_uid = hub::AgentUid(business_user_id);
  std::string visiter_uid = hub::VisiterUid(visiter_id);
  auto bound = hub::WsGetUidByClientId(ev.msg.clientid);
  if (!bound) return;
  if (source == "visiter") {
    if (*bound == visiter_uid && hub::WsIsUidOnline(business_uid))
      hub::WsSendToUid(business_uid, ev.msg);
  } else if (source == "business") {
    if (*bound == business_uid && hub::WsIsUidOnline(visiter_uid))
      hub::WsSendToUid(visiter_uid, ev.msg);
  }
}

void HandleHubEvent(const Event& ev) {
  utils::Guard("hub event", [&] {
    const std::string& type = ev.msg.type;
    if (type == "join")
      hub::WsSendToClient(ev.msg.clientid, ev.msg);
    else if (type == "level")
      level(ev);
    else if (type == "inputing")
      inputIng(ev);
  });
  if (ev.origin == Origin::kHub && ev.msg.type == kDrainMark)
    SeeMark(ev.msg.message);
  else
    ++events_handled;
}

uint64_t HubEventsHandled() {
  return events_handled.load();
}

bool DrainHubEvents(std::chrono::steady_clock::time_point deadline) {
  // Before start-up got as far as the task, nobody would take the mark.
  if (!task_started) return true;
  uint64_t mark;
  {
    std::lock_guard lock(marks_mu);
    mark = ++marks_sent;
  }
  // Never waits here: a full queue keeps the mark in its place in line.
  hub::Msg.PushAsync({Event{{std::to_string(mark), std::string(kDrainMark), ""}, Origin::kHub}});
  std::unique_lock lock(marks_mu);
  return marks_cv.wait_until(lock, deadline, [&] { return marks_seen >= mark; });
}

void StartHubEvents() {
  static std::once_flag once;
  std::call_once(once, [] {
    task_started = true;
    std::thread([] {
      for (;;) HandleHubEvent(hub::Msg.Pop());
    }).detach();
  });
}

}  // namespace chat
