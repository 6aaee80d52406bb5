#include "chat/conversation.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>

#include "chat/presence.h"
#include "chat/robot.h"
#include "hub/hub.h"
#include "models/business/business.h"
#include "models/business/conversation.h"
#include "models/businessUser/business_user.h"
#include "models/chatComment/chat_comment.h"
#include "models/chatLeavemsg/chat_leavemsg.h"
#include "models/chatMessage/offline_mail_limit.h"
#include "models/chatMessage/robot.h"
#include "models/chatVisiter/chat_visiter.h"
#include "models/chatWindow/mailbox.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/json.h"

namespace chat {
namespace {

namespace business = models::business;
namespace businessUser = models::businessUser;
namespace chatMessage = models::chatMessage;
namespace chatVisiter = models::chatVisiter;

constexpr const char* kIllegal = "非法操作";
constexpr const char* kNoRobot = "当前没有开通机器人消息服务";
constexpr const char* kSent = "发送成功";
constexpr const char* kNoPair = "client_id和party_client_id不能为空";
constexpr const char* kNoParty = "网络ID或访客ID或客服ID不能为空";

// The party a window writes to in the offline e-mail mode. The window never
// learns the tenant's mailbox: the server mails the configuration's own.
constexpr const char* kMailboxParty = "unline_email";

Storage Models() {
  return Storage{
      .add_message =
          [](int64_t send_id, int64_t receive_id, int receive_type, const models::Message& m,
             const std::string& client_id, const utils::Row* agent, const utils::Row* visiter,
             uint64_t seen) {
            return chatMessage::AddMessage(
                send_id, receive_id, receive_type, m.type, m.body, m.source_id, client_id,
                m.technique_id, m.chat_id, agent, visiter,
                {.client_msg_id = m.client_msg_id, .visiter_seen = seen});
          },
      .visiter_profile = [](int64_t id) { return chatVisiter::GetProfile(id); },
  };
}

// Read on every message: an atomic pointer, not a lock shared by every
// sender. A stand-in is only ever put in place while no message is under way.
const Storage& Process() {
  static const Storage& storage = *new Storage(Models());
  return storage;
}
std::atomic<const Storage*> current{nullptr};
const Storage& Store() {
  const Storage* stand_in = current.load(std::memory_order_acquire);
  return stand_in ? *stand_in : Process();
}

// The record a chat push carries in "clientid": who wrote, from which
// connection, and the stored message's id, by which pages know a message
// pushed twice.
std::string PushRecord(const utils::Row& sender, const std::string& client_id,
                       const models::Message& m, const char* user_type, int64_t message_id) {
  boost::json::object r;
  r["message_id"] = std::to_string(message_id);
  r["id"] = utils::Field(sender, "id");
  r["party_client_id"] = client_id;
  r["business_technique_id"] = std::to_string(m.technique_id);
  r["business_chat_id"] = std::to_string(m.chat_id);
  r["nickname"] = utils::Field(sender, "nickname");
  r["headimg"] = utils::Field(sender, "headimg");
  r["user_type"] = user_type;
  return utils::JsonWrite(r);
}

// A visitor writing its tenth message to the same agent is already a member:
// the groups' read lock tells, without taking their write lock.
void JoinOnce(const std::string& client_id, int64_t agent_id) {
  const std::string group = "customer" + std::to_string(agent_id);
  auto groups = hub::WsGetGroupCountByClientId(client_id);
  if (std::find(groups.begin(), groups.end(), group) == groups.end())
    hub::WsJoinGroup(client_id, group);
}

// Binds the caller's connection to uid unless it is bound to another one.
utils::Error BindCaller(const std::string& client_id, const std::string& uid) {
  // Checked and bound under the hub's own lock: no page can be taken over by
  // naming it. A page that has just gone is left to the checks that follow.
  auto err = hub::WsBindUidOnce(client_id, uid);
  if (err && (*err == hub::kBoundToOtherUid || *err == hub::kNotAgentOrigin)) return kIllegal;
  return std::nullopt;
}

// The message the sender stored already under its client_msg_id (id 0 when
// it gave none or this one is new). A try again of it answers it once more,
// whatever changed since (the page's connection, the agent's): nothing is
// stored, mailed or answered by the robot twice. It is pushed again, as
// stored: the try that stored it may have been cut off before its push (a
// commit whose answer was lost), and pages show one line per message id.
struct Repeat {
  int64_t id = 0;
  int64_t receive_id = 0;
  std::string body, type;
  std::optional<Outcome> refused;

  // The push of the stored message, in the sender's name.
  hub::Message Push(const utils::Row& sender, const std::string& client_id,
                    const models::Message& m, const char* user_type) const {
    return {body, chatMessage::PushType(type), PushRecord(sender, client_id, m, user_type, id)};
  }
};
Repeat Repeated(const std::string& client_msg_id, int64_t sender, int receive_type) {
  Repeat r;
  if (client_msg_id.empty()) return r;
  if (!chatMessage::ValidClientMsgId(client_msg_id)) {
    r.refused = Outcome::Refused(400, chatMessage::kBadClientMsgId);
    return r;
  }
  auto [row, err] = chatMessage::FindByClientMsgId(sender, receive_type, client_msg_id);
  if (err) {
    r.refused = Outcome::Failed(*err);
    return r;
  }
  r.id = utils::GetInt(utils::Field(row, "id"));
  r.receive_id = utils::GetInt(utils::Field(row, "receive_id"));
  r.body = utils::Field(row, "message");
  r.type = utils::Field(row, "message_type");
  return r;
}

// Whether the offline mail of a stored message goes out: never a blacklisted
// visitor's (Pushemail refuses it too), which takes no turn, and past the
// hourly limits the mail is dropped and logged; the message stays stored.
bool MayMail(const utils::Row& visiter, int64_t tenant) {
  if (utils::Field(visiter, "status") == "2") return false;
  using Turn = chatMessage::OfflineMailLimit::Turn;
  auto& limit = chatMessage::OfflineMails();
  const Turn turn = limit.Take(tenant, utils::GetInt(utils::Field(visiter, "id")));
  if (turn == Turn::kMail) return true;
  SPDLOG_WARN(
      "tenant {}: offline mail of visitor {} dropped, the {} hourly limit is reached ({} "
      "dropped since start)",
      tenant, utils::Field(visiter, "id"), turn == Turn::kVisiterFull ? "visitor's" : "tenant's",
      limit.Dropped(tenant));
  return false;
}

utils::Error CheckDomain(int64_t tenant, const utils::Row* form) {
  return form ? chatMessage::CheckDomain(tenant, *form) : std::nullopt;
}

}  // namespace

ScopedStorage::ScopedStorage(Storage storage)
    : storage_(std::move(storage)), saved_(current.exchange(&storage_)) {}

ScopedStorage::~ScopedStorage() {
  current.store(saved_);
}

Outcome SendToAgent(const ToAgent& s) {
  const models::Message& m = s.message;
  // A try again of a message already stored (see Repeated).
  auto again = Repeated(m.client_msg_id, s.visiter_id, 1);
  if (again.refused) return *again.refused;
  if (again.id) {
    hub::WsSendToUid(hub::AgentUid(again.receive_id),
                     again.Push(Store().visiter_profile(s.visiter_id), s.client_id, m, "visiter"));
    return Outcome::Done(kSent, {{"message_id", again.id}, {"to_people", "0"}});
  }

  // The visitor's own live connection. Stamped before it is found live: a
  // departure seen after this check is newer than the message.
  const uint64_t seen = chatVisiter::PresenceStamp();
  if (s.client_id.empty() || s.party_client_id.empty()) return Outcome::Refused(400, kNoPair);
  if (!hub::WsIsOnline(s.client_id)) return Outcome::Refused(302, "网络已掉线");
  // The connection becomes the visitor's (whose key the route checked), even
  // when the message is refused below, but never away from another uid.
  if (auto err = BindCaller(s.client_id, hub::VisiterUid(s.visiter_id)))
    return Outcome::Refused(400, *err);

  if (m.body.empty()) return Outcome::Refused(400, "消息不能为空");
  if (chatMessage::TooLong(m.body)) return Outcome::Refused(400, chatMessage::kMessageTooLong);
  if (s.agent_id == 0) return Outcome::Refused(400, kNoParty);

  // The agent; a visitor writes only into its own tenant's records. Its tenant
  // never changes, so the cached profile answers without a statement per message.
  auto [agent_row, agent_err] = businessUser::GetInfoById(s.agent_id);
  if (agent_err) return Outcome::Failed(*agent_err);
  const models::Agent agent = models::Agent::From(agent_row);
  const Storage& store = Store();
  const utils::Row visiter = store.visiter_profile(s.visiter_id);
  if (agent.business_id != models::Visiter::From(visiter).business_id)
    return Outcome::Refused(400, kIllegal);
  // The page that embeds the window must be one of the tenant's domains.
  if (auto err = CheckDomain(agent.business_id, s.form)) return Outcome::Failed(*err);

  // Can the agent be reached right now?
  const std::string agent_uid = hub::AgentUid(s.agent_id);
  const bool reachable = hub::WsIsUidOnline(agent_uid) && agent.online != "0";

  // Offline: a mail, the device-push hook (no provider behind it yet: nothing
  // reaches the device), or no. Chosen now, started once the message is
  // stored: a message that is not stored (or stored already) is not sent on.
  enum class Offline { kNone, kMail, kDevice } offline = Offline::kNone;
  std::string mailbox;
  if (!reachable) {
    const utils::Row config = business::GetChatConfig(std::to_string(agent.business_id), m.chat_id);
    // Only a mailbox whose holder confirmed it is ever mailed.
    if (models::ChatConfig::From(config).unline_type == 4 && s.party_client_id == kMailboxParty) {
      auto [confirmed, err] = models::chatWindow::ConfirmedMailbox(config);
      if (err) return Outcome::Failed(*err);
      mailbox = confirmed;
    }
    if (!mailbox.empty())
      offline = Offline::kMail;
    else if (agent.device_push && !agent.device_id.empty())
      offline = Offline::kDevice;
    else
      return Outcome::Refused(301, "当前客服不在线");
  } else {
    // The visitor's page joins the agent's group.
    JoinOnce(s.client_id, s.agent_id);
  }

  // Store.
  auto stored =
      store.add_message(s.visiter_id, s.agent_id, 1, m, s.client_id + "|" + s.party_client_id,
                        &agent_row, &visiter, seen);
  if (stored.error) return Outcome::Failed(*stored.error);

  // Push to the agent's pages (handing frames to the hub never blocks); the
  // answer leaves after it. A try that met its own earlier one is pushed again
  // too (see Repeated).
  hub::WsSendToUid(agent_uid, {m.body, chatMessage::PushType(m.type),
                               PushRecord(stored.sender, s.client_id, m, "visiter", stored.id)});
  if (!stored.repeated) {
    // Then the side work, which nobody waits for.
    utils::Row form = s.form ? *s.form : utils::Row{};
    if (offline == Offline::kMail && MayMail(visiter, agent.business_id)) {
      form["message_type"] = m.type;
      form["party_client_id"] = mailbox;
      if (!utils::Go(utils::Pool::kOutbound, "offline mail", utils::WhenFull::kDrop,
                     [form = std::move(form)] {
                       if (auto err = chatMessage::Pushemail(form))
                         SPDLOG_WARN("offline mail not sent: {}", *err);
                     }))
        SPDLOG_WARN("offline mail of visitor {} dropped: the outbound queue is full", s.visiter_id);
    } else if (offline == Offline::kDevice) {
      // With the pool full, this worker hands it over itself.
      utils::Go(utils::Pool::kSideWork, "device push", utils::WhenFull::kRunHere,
                [form = std::move(form), device = agent.device_id] {
                  chatMessage::Pushmsg(form, device);
                });
    }
  }
  return Outcome::Done(kSent, {{"message_id", stored.id}, {"to_people", "0"}});
}

Outcome SendToVisiter(const ToVisiter& s) {
  const models::Message& m = s.message;
  const utils::Row& agent_row = *s.agent;
  const models::Agent agent = models::Agent::From(agent_row);
  // A try again of a message already stored (see Repeated).
  auto again = Repeated(m.client_msg_id, agent.id, 2);
  if (again.refused) return *again.refused;
  if (again.id) {
    hub::WsSendToUid(hub::VisiterUid(again.receive_id),
                     again.Push(agent_row, s.client_id, m, "customer"));
    return Outcome::Done(kSent, {{"message_id", again.id}});
  }

  if (s.client_id.empty() || s.party_client_id.empty()) return Outcome::Refused(400, kNoPair);
  if (m.body.empty()) return Outcome::Refused(400, "消息不能为空");
  if (chatMessage::TooLong(m.body)) return Outcome::Refused(400, chatMessage::kMessageTooLong);
  if (s.visiter_id == 0) return Outcome::Refused(400, kNoParty);
  // The agent must be switched online.
  if (agent.online != "1") return Outcome::Refused(400, "当前您已离线，请选择上线");

  // The agent's own live connection.
  if (!hub::WsIsOnline(s.client_id)) return Outcome::Refused(400, "网络已掉线");
  if (auto err = BindCaller(s.client_id, hub::AgentUid(agent.id)))
    return Outcome::Refused(400, *err);

  // The visitor's page, stamped before it is found live (see SendToAgent).
  const uint64_t seen = chatVisiter::PresenceStamp();
  const std::string visiter_uid = hub::VisiterUid(s.visiter_id);
  if (!hub::WsIsUidOnline(visiter_uid)) return Outcome::Refused(400, "当前游客不在线");
  // An agent writes only to its own tenant's visitors. The cached profile holds
  // the tenant and all of the visitor that goes into a message.
  const Storage& store = Store();
  const utils::Row visiter = store.visiter_profile(s.visiter_id);
  const int64_t tenant = models::Visiter::From(visiter).business_id;
  if (tenant == 0 || tenant != agent.business_id) return Outcome::Refused(400, kIllegal);

  // Store, after the tenant check; then push to the visitor's pages, and the
  // answer leaves after it.
  auto stored =
      store.add_message(agent.id, s.visiter_id, 2, m, s.party_client_id + "|" + s.client_id,
                        &agent_row, &visiter, seen);
  if (stored.error) return Outcome::Failed(*stored.error);
  hub::WsSendToUid(visiter_uid, {m.body, chatMessage::PushType(m.type),
                                 PushRecord(stored.sender, s.client_id, m, "customer", stored.id)});
  return Outcome::Done(kSent, {{"message_id", stored.id}});
}

Outcome SendToRobot(const ToRobot& s, const std::shared_ptr<utils::WaitGroup>& wg) {
  const models::Message& m = s.message;
  if (s.client_id.empty() || m.chat_id == 0 || s.visiter_id == 0 || m.body.empty())
    return Outcome::Refused(400, "client_id和business_chat_id和visiter_id不能为空,消息不能为空");

  // A try again of a message already stored (see Repeated): the tenant's
  // agents see it again; the robot does not answer it twice.
  auto again = Repeated(m.client_msg_id, s.visiter_id, 1);
  if (again.refused) return *again.refused;
  if (again.id) {
    auto [config, config_err] = business::GetActiveChatConfig(m.chat_id);
    if (config_err) return Outcome::Failed(*config_err);
    PushToOnlineAgents(
        utils::Field(config, "business_id"),
        again.Push(Store().visiter_profile(s.visiter_id), s.client_id, m, "auto_visiter"));
    const bool to_people = chatMessage::IsPeopleWords(config, m.body);
    return Outcome::Done(kSent, {{"message_id", again.id}, {"to_people", to_people ? 1 : 0}});
  }

  // The visitor's own live connection: the robot answers to its uid, and a
  // page bound to somebody else stays theirs. Stamped before it is found live
  // (see SendToAgent).
  const uint64_t seen = chatVisiter::PresenceStamp();
  if (!hub::WsIsOnline(s.client_id)) return Outcome::Refused(400, "网络已掉线");
  if (auto err = BindCaller(s.client_id, hub::VisiterUid(s.visiter_id)))
    return Outcome::Refused(400, *err);

  // A configuration in use whose robot is a robot of that same tenant.
  auto [config, config_err] = business::GetActiveChatConfig(m.chat_id);
  if (config_err) return Outcome::Failed(*config_err);
  const models::ChatConfig window = models::ChatConfig::From(config);
  utils::Row robot;
  if (window.robot > 0) robot = businessUser::GetInfoById(window.robot).first;
  if (!models::Agent::From(robot).IsRobotOf(window.business_id))
    return Outcome::Refused(400, kNoRobot);
  // A visitor writes only through its own tenant's windows (its cached profile tells).
  const Storage& store = Store();
  const utils::Row visiter = store.visiter_profile(s.visiter_id);
  if (window.business_id != models::Visiter::From(visiter).business_id)
    return Outcome::Refused(400, kIllegal);

  // The tenant may chat, from this page. Its row is read here anyway.
  if (auto err = business::IsAuthentication(window.business_id).second)
    return Outcome::Failed(*err);
  if (auto err = CheckDomain(window.business_id, s.form)) return Outcome::Failed(*err);

  // The visitor's page joins the robot's group.
  JoinOnce(s.client_id, window.robot);

  // Store.
  auto stored =
      store.add_message(s.visiter_id, window.robot, 1, m,
                        s.client_id + "|" + utils::Field(config, "robot"), &robot, &visiter, seen);
  if (stored.error) return Outcome::Failed(*stored.error);
  const bool to_people = chatMessage::IsPeopleWords(config, m.body);
  if (stored.repeated) {
    PushToOnlineAgents(std::to_string(window.business_id),
                       {m.body, chatMessage::PushType(m.type),
                        PushRecord(stored.sender, s.client_id, m, "auto_visiter", stored.id)});
  } else {
    // The tenant's online agents see what the visitor wrote, and the answer
    // follows that push. Unless a person was asked for, the robot answers
    // after it too, so agents see the question before the answer; nobody
    // waits for that. With the pool full, this worker pushes (the answer
    // waits for it anyway), and the side thread that pushed starts the robot
    // itself: it never waits for its own pool.
    hub::Message mirror{m.body, chatMessage::PushType(m.type),
                        PushRecord(stored.sender, s.client_id, m, "auto_visiter", stored.id)};
    utils::Go(
        utils::Pool::kSideWork, "robot question push", utils::WhenFull::kRunHere,
        [business_id = std::to_string(window.business_id), mirror = std::move(mirror), to_people,
         turn = RobotTurn{stored.sender, stored.receiver, config, m, s.client_id}] {
          PushToOnlineAgents(business_id, mirror);
          if (to_people) return;
          utils::Go(utils::Pool::kSideWork, "robot answer", utils::WhenFull::kRunHere,
                    [turn] { RobotAnswers(turn); });
        },
        wg);
  }
  return Outcome::Done(kSent, {{"message_id", stored.id}, {"to_people", to_people ? 1 : 0}});
}

Outcome HandOver(const HandOverTo& to, const std::shared_ptr<utils::WaitGroup>& wg) {
  const std::string agent_uid = hub::AgentUid(to.agent_id);
  if (!hub::WsIsUidOnline(agent_uid)) return Outcome::Refused(400, "当前客服不在线");
  if (!hub::WsIsUidOnline(hub::VisiterUid(to.visiter_id)))
    return Outcome::Refused(400, "当前游客不在线");
  auto [row, err] = businessUser::GetInfoById(to.agent_id);
  if (err || utils::Field(row, "status") != "1" ||
      utils::Field(row, "business_id") != to.business_id)
    return Outcome::Refused(400, "客服不存在");
  auto clients = hub::WsGetClientIdByUid(agent_uid);
  if (clients.empty()) return Outcome::Refused(400, "客服不存在");

  const std::string visiter_id = std::to_string(to.visiter_id);
  if (auto e = chatVisiter::UpdateInfo(visiter_id, {{"business_user_id", utils::Field(row, "id")}}))
    return {400, "切换失败", nullptr, *e};
  // Tells the visitor who serves it now and the tenant's agents (the visitor's
  // row has moved to the new agent already). The answer waits for it; with
  // the pool full, this worker does it. The colleague learns whom it takes
  // over (the visitor's name) and from whom.
  const models::Agent agent = models::Agent::From(row);
  const utils::Row from = to.from ? *to.from : utils::Row{};
  const std::string record = utils::JsonWrite(boost::json::object{
      {"business_user_id", std::to_string(agent.id)},
      {"visiter_id", visiter_id},
      {"party_client_id", clients.front()},
      {"online", "1"},
      {"nickname", agent.nickname},
      {"headimg", agent.headimg},
      {"visiter_nickname", utils::Field(Store().visiter_profile(to.visiter_id), "nickname")},
      {"from_business_user_id", utils::Field(from, "id")},
      {"from_nickname", utils::Field(from, "nickname")}});
  utils::Go(
      utils::Pool::kSideWork, "hand-over", utils::WhenFull::kRunHere,
      [business_id = to.business_id, visiter_id, nickname = agent.nickname, record] {
        hub::WsSendToUid(hub::VisiterUid(visiter_id),
                         {"当前" + nickname + "为您服务", "choose_customer", record});
        for (const auto& colleague : businessUser::GetCustomer(business_id, "id"))
          hub::WsSendToUid(hub::AgentUid(utils::Field(colleague, "id")),
                           {"切换客服服务", "choose_customer", record});
      },
      wg);
  return Outcome::Done("切换成功");
}

Outcome Read(const std::string& visiter_id) {
  // Written before the answer: a count answered as read is read, and it comes
  // after every message the agent could have seen (each is counted in its own
  // transaction before it is pushed).
  if (auto err = chatVisiter::UpdateInfo(visiter_id, {{"unread", "0"}}))
    return Outcome::Failed(*err);
  return Outcome::Done("更新成功");
}

Outcome Retract(const std::string& message_id, int64_t my_type, int64_t caller_id) {
  // The caller (proven by the route) can retract only what it sent.
  const std::string myid = std::to_string(caller_id);
  const int receive_type = my_type == 1 ? 2 : 1;
  // A message that cannot be read cannot be retracted either.
  const utils::Row row = chatMessage::GetSent(message_id, receive_type, myid).value_or_empty();
  if (row.empty()) return Outcome::Refused(400, "消息不存在");
  // Two minutes, the 120th second included.
  if (!chatMessage::CanRetract(utils::Field(row, "create_time"), utils::Time()))
    return Outcome::Refused(400, "消息已超过2分钟，不能撤回");
  if (auto err = chatMessage::Retract(message_id, receive_type, myid))
    return {400, "撤回失败", nullptr, *err};
  // The other side takes the message off its screen.
  boost::json::object who;
  who["id"] = myid;
  const std::string receiver = utils::Field(row, "receive_id");
  const std::string uid = my_type == 1 ? hub::VisiterUid(receiver) : hub::AgentUid(receiver);
  hub::WsSendToUid(uid, {message_id, "delmsg", utils::JsonWrite(who)});
  return Outcome::Done("撤回成功");
}

void Close(int64_t my_type, int64_t caller_id, const std::string& my_client_id) {
  if (my_type != 2) {
    hub::WsCloseUid(hub::AgentUid(caller_id));
    return;
  }
  // A visitor's pages; the agents hear that it left, stamped once the pages
  // are closed. With the pool full, this worker tells the agents itself.
  const std::string id = std::to_string(caller_id);
  hub::WsCloseUid(hub::VisiterUid(id));
  if (!my_client_id.empty()) Departed(id, my_client_id, utils::WhenFull::kRunHere);
}

Outcome EndChat(const utils::Row& agent, const utils::Row& visiter) {
  const std::string agent_id = utils::Field(agent, "id");
  const std::string visiter_id = utils::Field(visiter, "id");
  if (visiter_id.empty() || agent_id.empty()) return Outcome::Refused(400, kNoParty);
  const std::string serving = utils::Field(visiter, "business_user_id");
  if (!serving.empty() && serving != "0" && serving != agent_id)
    return Outcome::Done("关闭成功", {{"ended", false}});
  const std::string record =
      utils::JsonWrite(boost::json::object{{"business_user_id", agent_id},
                                           {"visiter_id", visiter_id},
                                           {"nickname", utils::Field(agent, "nickname")}});
  hub::WsSendToUid(hub::VisiterUid(visiter_id), {"客服已结束本次对话", "chat_end", record});
  return Outcome::Done("关闭成功", {{"ended", true}});
}

void LeftMessageNotice(const LeftMessage& left) {
  const utils::Row visiter = left.visiter ? *left.visiter : utils::Row{};
  const std::string record = utils::JsonWrite(
      boost::json::object{{"id", std::to_string(left.id)},
                          {"visiter_id", utils::Field(visiter, "id")},
                          {"visiter_nickname", utils::Field(visiter, "nickname")}});
  PushToOnlineAgents(left.business_id, {"新留言", "leavemsg", record});

  // The mail: only to a confirmed mailbox, never for a blacklisted visitor.
  const std::string chat_id =
      left.chat_id > 0 ? std::to_string(left.chat_id) : business::ActiveChatId(left.business_id);
  const utils::Row config = business::GetChatConfig(left.business_id, utils::GetInt(chat_id));
  if (config.empty()) return;
  auto [mailbox, err] = models::chatWindow::ConfirmedMailbox(config);
  if (err) {
    SPDLOG_WARN("leave message {} not mailed: {}", left.id, *err);
    return;
  }
  if (mailbox.empty()) return;
  // The profile lacks the blacklist mark: the row tells.
  const utils::Row full = chatVisiter::GetInfo(utils::Field(visiter, "id"));
  if (full.empty() || !MayMail(full, utils::GetInt(left.business_id))) return;
  if (!utils::Go(utils::Pool::kOutbound, "leave-message mail", utils::WhenFull::kDrop,
                 [mailbox, nickname = utils::Field(full, "nickname"), answers = left.answers,
                  title = left.msgtpl_title, id = left.id] {
                   if (auto err = models::chatLeavemsg::MailLeft(mailbox, nickname, answers, title))
                     SPDLOG_WARN("leave message {} not mailed: {}", id, *err);
                 }))
    SPDLOG_WARN("leave message {} not mailed: the outbound queue is full", left.id);
}

Outcome AskRating(const RatingAsk& a, const std::shared_ptr<utils::WaitGroup>& wg) {
  if (utils::Empty(a.client_id) || utils::Empty(a.party_client_id))
    return Outcome::Refused(400, kNoPair);
  if (a.visiter_id == 0 || a.agent_id == 0) return Outcome::Refused(400, kNoParty);
  // Only the tenant's own visitors, and only from a connection that is not
  // somebody else's page.
  if (utils::Field(chatVisiter::GetInfo(std::to_string(a.visiter_id)), "business_id") !=
      std::to_string(a.business_id))
    return Outcome::Refused(400, kIllegal);
  if (PageOfOther(a.client_id, a.agent_id)) return Outcome::Refused(400, kIllegal);
  // Both ends live.
  if (!hub::WsIsOnline(a.client_id)) return Outcome::Refused(400, "网络已掉线");
  const std::string visiter_uid = hub::VisiterUid(a.visiter_id);
  if (!hub::WsIsUidOnline(visiter_uid)) return Outcome::Refused(400, "当前游客不在线");

  // The request, in the visitor's order of the pair.
  auto [comment_id, err] = models::chatComment::AddComment(a.visiter_id, a.agent_id,
                                                           a.party_client_id + "|" + a.client_id);
  if (err) return Outcome::Failed(*err);
  // The prompt to the visitor's pages; the answer follows it (with the pool
  // full, this worker pushes it).
  const std::string record = utils::JsonWrite(boost::json::object{
      {"comment_id", std::to_string(comment_id)}, {"party_client_id", a.client_id}});
  utils::Go(
      utils::Pool::kSideWork, "rating prompt", utils::WhenFull::kRunHere,
      [visiter_uid, record] {
        hub::WsSendToUid(visiter_uid, {"请对我们的服务器进行评价，最高5分", "comment", record});
      },
      wg);
  return Outcome::Done(kSent, {{"message_id", comment_id}});
}

}  // namespace chat
