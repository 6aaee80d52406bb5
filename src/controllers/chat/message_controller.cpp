#include "controllers/chat/message_controller.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>

#include "clients/ip/ip.h"
#include "hub/hub.h"
#include "models/business/conversation.h"
#include "models/businessUser/business_user.h"
#include "models/chatMessage/chat_message.h"
#include "models/chatMessage/offline_mail_limit.h"
#include "models/chatMessage/robot.h"
#include "models/chatMessage/statistics.h"
#include "models/chatRobot/window_knowledge.h"
#include "models/chatVisiter/chat_visiter.h"
#include "models/chatWindow/mailbox.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/func.h"
#include "utils/json.h"
#include "utils/paging.h"
#include "utils/sync.h"

namespace controllers::chat {
namespace {

namespace ws = hub;
namespace business = models::business;
namespace businessUser = models::businessUser;
namespace chatMessage = models::chatMessage;
namespace chatRobot = models::chatRobot;
namespace chatVisiter = models::chatVisiter;

std::string Or(std::string value, const std::string& def) {
  return value.empty() ? def : value;
}

// The record a chat push carries in "clientid": who wrote, from which connection.
std::string PushRecord(const utils::Row& sender, const std::string& client_id, int64_t technique_id,
                       int64_t chat_id, const char* user_type) {
  boost::json::object r;
  r["id"] = utils::Field(sender, "id");
  r["party_client_id"] = client_id;
  r["business_technique_id"] = std::to_string(technique_id);
  r["business_chat_id"] = std::to_string(chat_id);
  r["nickname"] = utils::Field(sender, "nickname");
  r["headimg"] = utils::Field(sender, "headimg");
  r["user_type"] = user_type;
  return utils::JsonWrite(r);
}

// A visitor writing its tenth message to the same agent is already a member:
// the groups' read lock tells, without taking their write lock.
void JoinOnce(const std::string& client_id, const std::string& group) {
  auto groups = ws::WsGetGroupCountByClientId(client_id);
  if (std::find(groups.begin(), groups.end(), group) == groups.end())
    ws::WsJoinGroup(client_id, group);
}

constexpr const char* kNoRobot = "当前没有开通机器人消息服务";

// The party a window writes to in the offline e-mail mode. The window never
// learns the tenant's mailbox: the server mails the configuration's own.
constexpr const char* kMailboxParty = "unline_email";

// Only a robot account of the configuration's own tenant answers in its name.
bool IsRobotOf(const utils::Row& robot, const std::string& business_id) {
  return utils::Field(robot, "user_type") == "3" && !business_id.empty() &&
         utils::Field(robot, "business_id") == business_id;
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

const utils::Row* FindById(const utils::Rows& rows, const std::string& id) {
  for (const auto& row : rows)
    if (!id.empty() && utils::Field(row, "id") == id) return &row;
  return nullptr;
}

}  // namespace

void MessageController::BindCaller(const std::string& client_id, const std::string& uid) {
  // Checked and bound under the hub's own lock: no page can be taken over by naming it.
  // A page that has just gone is left to the checks that follow.
  auto err = ws::WsBindUidOnce(client_id, uid);
  if (err && (*err == ws::kBoundToOtherUid || *err == ws::kNotAgentOrigin)) Outjson(400, kIllegal);
}

int64_t MessageController::Repeated(const std::string& client_msg_id, int64_t sender,
                                    int receive_type) {
  if (client_msg_id.empty()) return 0;
  if (!chatMessage::ValidClientMsgId(client_msg_id)) Outjson(400, chatMessage::kBadClientMsgId);
  auto [id, err] = chatMessage::FindByClientMsgId(sender, receive_type, client_msg_id);
  if (err) Outjson(400, *err);
  return id;
}

void MessageController::Getvisiter() {
  // 1. Fields and tenant.
  const std::string business_id = GetBusinessId();
  const std::string config_id = GetString("config_id");
  const int64_t visiter_id = GetInt("visiter_id");
  if (utils::Empty(business_id) || utils::Empty(config_id))
    Outjson(400, "business_id和config_id不能为空");

  // 2. The stored visitor, when the window proves it is that visitor of this tenant.
  utils::Row row;
  if (visiter_id > 0 &&
      chatVisiter::CheckVisiterToken(std::to_string(visiter_id), GetString("visiter_token"))) {
    row = chatVisiter::GetInfo(visiter_id);
    if (!row.empty() && utils::GetInt(row["business_id"]) != utils::GetInt(business_id))
      row.clear();
  }
  // Otherwise a new visitor, placed by its address.
  if (row.empty()) {
    utils::Row fields{
        {"ip", ctx_.client_ip},
        {"from_url", ctx_.Header(web::http::field::referer)},
        {"header", ctx_.Header(web::http::field::user_agent)},
        {"source_id", Or(GetString("source_id"), "1")},
        {"business_id", business_id},
    };
    auto place = utils::ip::GetIpInfo(ctx_.client_ip);
    fields["ip_addr"] = place.city;
    fields["addinfo"] = utils::JsonWrite(utils::ToJson(place.detail));
    fields["province"] = place.province;
    auto [id, err] = chatVisiter::Add(fields, config_id);
    if (id == 0) Outjson(400, "创建失败");
    // Registered: with the pool full, this worker counts it itself.
    utils::Go(
        "visitor statistics", utils::WhenFull::kRunHere,
        [tenant = utils::GetInt(business_id)] {
          if (auto err = chatMessage::StatisticsVisiter(tenant))
            SPDLOG_WARN("tenant {}: new visitor not counted: {}", tenant, *err);
        },
        ctx_.sidework);
    row = chatVisiter::GetInfo(id);
  }

  // 3. The row and the key the window shows from now on.
  row["visiter_token"] = chatVisiter::VisiterToken(row["id"]);
  Outjson(200, "获取成功", utils::ToJson(row));
}

void MessageController::Getcustomer() {
  // 1. Fields.
  const std::string business_id = GetBusinessId();
  const int64_t visiter_id = GetInt("visiter_id");
  const int64_t config_id = GetInt("config_id");
  const std::string groups_ids = GetString("groups_ids");
  if (utils::Empty(business_id) || visiter_id == 0) Outjson(400, "商户ID和游客不能为空");

  // 2-4. Configuration, visitor (the caller, one of this tenant's), skill group.
  utils::Row config = business::GetChatConfig(business_id, config_id);
  utils::Row visiter = chatVisiter::GetInfo(visiter_id);
  if (utils::GetInt(visiter["business_id"]) != utils::GetInt(business_id)) Outjson(400, kIllegal);
  const auto group = business::GetTechniqueUserIds(business_id, groups_ids);

  // 5. Candidates: active human agents of the group, switched online, with a live page.
  utils::Rows candidates;
  for (auto& agent : businessUser::GetCustomer(business_id, "id,online,nickname,headimg")) {
    if (!group.empty() && std::find(group.begin(), group.end(), agent["id"]) == group.end())
      continue;
    if (agent["online"] != "1" || !ws::WsIsUidOnline(ws::AgentUid(agent["id"]))) continue;
    candidates.push_back(std::move(agent));
  }

  // 6. The configuration's distribution rule.
  const utils::Row* chosen = nullptr;
  if (!candidates.empty()) {
    const std::string& rule = config["customer_distribute"];
    if (rule == "2") {
      chosen = FindById(candidates, visiter["business_user_id"]);
    } else if (rule == "3") {
      for (const auto& id : chatVisiter::AgentsByLoad(business_id))
        if ((chosen = FindById(candidates, id))) break;
    }
  }
  // 7. Otherwise anyone of them.
  if (!chosen && !candidates.empty())
    chosen = &candidates[utils::Rand(0, static_cast<int64_t>(candidates.size()) - 1)];

  // 8. The chosen agent's pages, read again: one may have closed meanwhile.
  std::vector<std::string> client_ids;
  if (chosen) client_ids = ws::WsGetClientIdByUid(ws::AgentUid(utils::Field(*chosen, "id")));

  boost::json::object data;
  if (client_ids.empty()) {
    // 9. Nobody to talk to: the offline e-mail mode, if configured with a
    // confirmed mailbox.
    if (utils::GetInt(config["unline_type"]) != 4) Outjson(301, "当前无客服在线");
    auto [email, err] = business::ConfirmedMailbox(config);
    if (err) Outjson(400, *err);
    if (email.empty()) Outjson(301, "当前无客服在线");
    utils::Row owner = business::GetOwner(business_id);
    data["business_user_id"] = owner["id"];
    data["party_client_id"] = kMailboxParty;
    data["online"] = "0";
    data["nickname"] = owner["nickname"];
    data["headimg"] = owner["headimg"];
  } else {
    // 10. The chosen agent and its first page.
    data["business_user_id"] = utils::Field(*chosen, "id");
    data["party_client_id"] = client_ids.front();
    data["online"] = "1";
    data["nickname"] = utils::Field(*chosen, "nickname");
    data["headimg"] = utils::Field(*chosen, "headimg");
  }
  // 11.
  Outjson(200, "获取成功", data);
}

void MessageController::Sendcustomer() {
  // 1. Fields.
  const std::string client_id = GetString("client_id");
  const int64_t visiter_id = caller_.visiter_id;
  const int64_t technique_id = GetInt("business_technique_id");
  const int64_t chat_id = GetInt("business_chat_id");
  const int64_t business_user_id = GetInt("business_user_id");
  const std::string source_id = Or(GetString("source_id"), "1");
  const std::string party_client_id =
      Or(GetString("party_client_id"), std::to_string(business_user_id));
  const std::string message_type = Or(GetString("message_type"), "text");
  const std::string message = GetString("message");
  const std::string client_msg_id = GetString("client_msg_id");

  // A try again of a message already stored answers it once more, whatever
  // changed since (the page's connection, the agent's): nothing is stored,
  // mailed or pushed twice.
  if (int64_t id = Repeated(client_msg_id, visiter_id, 1))
    Outjson(200, "发送成功", {{"message_id", id}, {"to_people", "0"}});

  // 2-3. The visitor's own live connection. Stamped before it is found live:
  // a departure seen after this check is newer than the message.
  const uint64_t seen = chatVisiter::PresenceStamp();
  if (client_id.empty() || party_client_id.empty())
    Outjson(400, "client_id和party_client_id不能为空");
  if (!ws::WsIsOnline(client_id)) Outjson(302, "网络已掉线");

  // 4. The connection becomes the visitor's (whose key the route checked), even
  // when the message is refused below, but never away from another uid.
  BindCaller(client_id, ws::VisiterUid(visiter_id));

  // 5-6. Message and parties.
  if (message.empty()) Outjson(400, "消息不能为空");
  if (chatMessage::TooLong(message)) Outjson(400, chatMessage::kMessageTooLong);
  if (business_user_id == 0) Outjson(400, "网络ID或访客ID或客服ID不能为空");

  // 7. The agent.
  auto [agent, agent_err] = businessUser::GetInfoById(business_user_id);
  if (agent_err) Outjson(400, *agent_err);
  // A visitor writes only into its own tenant's records. Its tenant never
  // changes, so the cached profile answers without a statement per message.
  const utils::Row visiter = chatVisiter::GetProfile(visiter_id);
  if (utils::GetInt(agent["business_id"]) != utils::GetInt(utils::Field(visiter, "business_id")))
    Outjson(400, kIllegal);

  // 8. The page that embeds the window must be one of the tenant's domains.
  utils::Row form = utils::Inputs(ctx_.form);
  if (auto err = chatMessage::CheckDomain(utils::GetInt(agent["business_id"]), form))
    Outjson(400, *err);

  // 9. Can the agent be reached right now?
  const std::string agent_uid = ws::AgentUid(business_user_id);
  const bool reachable = ws::WsIsUidOnline(agent_uid) && agent["online"] != "0";

  // 10. Offline: a mail, the device-push hook (no provider behind it yet:
  // nothing reaches the device), or no. Chosen now, started once the message
  // is stored: a message that is not stored (or stored already) is not sent on.
  enum class Offline { kNone, kMail, kDevice } offline = Offline::kNone;
  std::string mailbox;
  if (!reachable) {
    utils::Row config = business::GetChatConfig(agent["business_id"], chat_id);
    // Only a mailbox whose holder confirmed it is ever mailed.
    if (utils::GetInt(config["unline_type"]) == 4 && party_client_id == kMailboxParty) {
      auto [confirmed, err] = business::ConfirmedMailbox(config);
      if (err) Outjson(400, *err);
      mailbox = confirmed;
    }
    if (!mailbox.empty()) {
      offline = Offline::kMail;
    } else if (utils::GetInt(agent["device_push"]) == 1 && !agent["device_id"].empty()) {
      offline = Offline::kDevice;
    } else {
      Outjson(301, "当前客服不在线");
    }
  } else {
    // 11. The visitor's page joins the agent's group.
    JoinOnce(client_id, "customer" + std::to_string(business_user_id));
  }

  // 12. Store.
  auto stored =
      chatMessage::AddMessage(visiter_id, business_user_id, 1, message_type, message, source_id,
                              client_id + "|" + party_client_id, technique_id, chat_id, &agent,
                              &visiter, {.client_msg_id = client_msg_id, .visiter_seen = seen});
  if (stored.error) Outjson(400, *stored.error);

  if (!stored.repeated) {
    if (offline == Offline::kMail && MayMail(visiter, utils::GetInt(agent["business_id"]))) {
      form["message_type"] = message_type;
      form["party_client_id"] = mailbox;
      if (!utils::GoOutbound("offline mail", [form] {
            if (auto err = chatMessage::Pushemail(form))
              SPDLOG_WARN("offline mail not sent: {}", *err);
          }))
        SPDLOG_WARN("offline mail of visitor {} dropped: the outbound queue is full", visiter_id);
    } else if (offline == Offline::kDevice) {
      // With the pool full, this worker hands it over itself.
      utils::Go("device push", utils::WhenFull::kRunHere,
                [form, device = agent["device_id"]] { chatMessage::Pushmsg(form, device); });
    }
    // 13. Push to the agent's pages (handing frames to the hub never blocks);
    // the answer leaves after it.
    ws::WsSendToUid(agent_uid,
                    {message, chatMessage::PushType(message_type),
                     PushRecord(stored.sender, client_id, technique_id, chat_id, "visiter")});
  }

  // 14.
  Outjson(200, "发送成功", {{"message_id", stored.id}, {"to_people", "0"}});
}

void MessageController::Sendvisite() {
  // 1. Fields; the agent is the token's.
  const int64_t agent_id = caller_.agent_id;
  const utils::Row& agent = caller_.agent;
  const std::string client_id = GetString("client_id");
  const std::string party_client_id = GetString("party_client_id");
  const int64_t visiter_id = GetInt("visiter_id");
  const std::string message_type = Or(GetString("message_type"), "text");
  const std::string message = GetString("message");
  const std::string source_id = Or(GetString("source_id"), "1");
  const int64_t technique_id = GetInt("business_technique_id");
  const int64_t chat_id = GetInt("business_chat_id");
  const std::string client_msg_id = GetString("client_msg_id");

  // A try again of a message already stored answers it once more.
  if (int64_t id = Repeated(client_msg_id, agent_id, 2))
    Outjson(200, "发送成功", {{"message_id", id}});

  // 2-4.
  if (client_id.empty() || party_client_id.empty())
    Outjson(400, "client_id和party_client_id不能为空");
  if (message.empty()) Outjson(400, "消息不能为空");
  if (chatMessage::TooLong(message)) Outjson(400, chatMessage::kMessageTooLong);
  if (visiter_id == 0) Outjson(400, "网络ID或访客ID或客服ID不能为空");

  // 5. The agent must be switched online.
  if (utils::Field(agent, "online") != "1") Outjson(400, "当前您已离线，请选择上线");

  // 6. The agent's own live connection.
  if (!ws::WsIsOnline(client_id)) Outjson(400, "网络已掉线");
  BindCaller(client_id, ws::AgentUid(agent_id));

  // 7. The visitor's page, stamped before it is found live (see Sendcustomer).
  const uint64_t seen = chatVisiter::PresenceStamp();
  const std::string visiter_uid = ws::VisiterUid(visiter_id);
  if (!ws::WsIsUidOnline(visiter_uid)) Outjson(400, "当前游客不在线");
  // An agent writes only to its own tenant's visitors. The cached profile holds
  // the tenant and all of the visitor that goes into a message.
  const utils::Row visiter = chatVisiter::GetProfile(visiter_id);
  RequireOwnTenant(utils::Field(visiter, "business_id"));

  // 8. Store, after the tenant check.
  auto stored =
      chatMessage::AddMessage(agent_id, visiter_id, 2, message_type, message, source_id,
                              party_client_id + "|" + client_id, technique_id, chat_id, &agent,
                              &visiter, {.client_msg_id = client_msg_id, .visiter_seen = seen});
  if (stored.error) Outjson(400, *stored.error);

  // 9. Push to the visitor's pages; the answer leaves after it.
  if (!stored.repeated)
    ws::WsSendToUid(visiter_uid,
                    {message, chatMessage::PushType(message_type),
                     PushRecord(stored.sender, client_id, technique_id, chat_id, "customer")});

  // 10.
  Outjson(200, "发送成功", {{"message_id", stored.id}});
}

void MessageController::Sendrobot() {
  // 1. Fields; the visitor is the one whose key the route checked.
  const std::string client_id = GetString("client_id");
  const int64_t visiter_id = caller_.visiter_id;
  const int64_t chat_id = GetInt("business_chat_id");
  const std::string source_id = Or(GetString("source_id"), "1");
  const std::string message_type = Or(GetString("message_type"), "text");
  const std::string message = GetString("message");
  const int64_t technique_id = GetInt("business_technique_id");
  const std::string client_msg_id = GetString("client_msg_id");
  if (client_id.empty() || chat_id == 0 || visiter_id == 0 || message.empty())
    Outjson(400, "client_id和business_chat_id和visiter_id不能为空,消息不能为空");

  // A try again of a message already stored answers it once more; the robot
  // does not answer it twice.
  if (int64_t id = Repeated(client_msg_id, visiter_id, 1)) {
    auto [config, config_err] = business::GetActiveChatConfig(chat_id);
    if (config_err) Outjson(400, *config_err);
    const bool to_people = chatMessage::IsPeopleWords(config, message);
    Outjson(200, "发送成功", {{"message_id", id}, {"to_people", to_people ? 1 : 0}});
  }

  // 2. The visitor's own live connection: the robot answers to its uid, and a
  // page bound to somebody else stays theirs. Stamped before it is found live
  // (see Sendcustomer).
  const uint64_t seen = chatVisiter::PresenceStamp();
  if (!ws::WsIsOnline(client_id)) Outjson(400, "网络已掉线");
  BindCaller(client_id, ws::VisiterUid(visiter_id));

  // 3. A configuration in use whose robot is a robot of that same tenant.
  auto [config, config_err] = business::GetActiveChatConfig(chat_id);
  if (config_err) Outjson(400, *config_err);
  const std::string business_id = config["business_id"];
  const int64_t robot_id = utils::GetInt(config["robot"]);
  utils::Row robot;
  if (robot_id > 0) robot = businessUser::GetInfoById(robot_id).first;
  if (!IsRobotOf(robot, business_id)) Outjson(400, kNoRobot);
  // A visitor writes only through its own tenant's windows (its cached profile tells).
  const utils::Row visiter = chatVisiter::GetProfile(visiter_id);
  if (utils::GetInt(business_id) != utils::GetInt(utils::Field(visiter, "business_id")))
    Outjson(400, kIllegal);

  // 4-5. The tenant may chat, from this page.
  if (auto err = business::IsAuthentication(utils::GetInt(business_id)).second) Outjson(400, *err);
  if (auto err = chatMessage::CheckDomain(utils::GetInt(business_id), utils::Inputs(ctx_.form)))
    Outjson(400, *err);

  // 6. The visitor's page joins the robot's group.
  JoinOnce(client_id, "customer" + std::to_string(robot_id));

  // 7. Store.
  auto stored =
      chatMessage::AddMessage(visiter_id, robot_id, 1, message_type, message, source_id,
                              client_id + "|" + config["robot"], technique_id, chat_id, &robot,
                              &visiter, {.client_msg_id = client_msg_id, .visiter_seen = seen});
  if (stored.error) Outjson(400, *stored.error);
  const bool to_people = chatMessage::IsPeopleWords(config, message);
  if (stored.repeated)
    Outjson(200, "发送成功", {{"message_id", stored.id}, {"to_people", to_people ? 1 : 0}});

  // 8-9. The tenant's online agents see what the visitor wrote, and the answer
  // follows that push. Unless a person was asked for, the robot answers after
  // it too, so agents see the question before the answer; nobody waits for that.
  // With the pool full, this worker pushes (the answer waits for it anyway),
  // and the side thread that pushed starts the robot itself: it never waits
  // for its own pool.
  hub::Message mirror{message, chatMessage::PushType(message_type),
                      PushRecord(stored.sender, client_id, technique_id, chat_id, "auto_visiter")};
  utils::Go(
      "robot question push", utils::WhenFull::kRunHere,
      [business_id, mirror, to_people, visiter = stored.sender, robot = stored.receiver, config,
       message, message_type, client_id, source_id, technique_id, chat_id] {
        chatMessage::PushToOnlineAgents(business_id, mirror);
        if (to_people) return;
        utils::Go("robot answer", utils::WhenFull::kRunHere, [=] {
          chatMessage::RobotSendMsg(visiter, robot, config, message, message_type, client_id,
                                    source_id, technique_id, chat_id);
        });
      },
      ctx_.sidework);

  // 10.
  Outjson(200, "发送成功", {{"message_id", stored.id}, {"to_people", to_people ? 1 : 0}});
}

void MessageController::Sendknowledge() {
  // 1. Tenant.
  const std::string business_id = GetBusinessId();
  // 2-3. Its own row of the kind asked for.
  auto [row, err] = chatRobot::WindowKnowledge(GetString("know_type"),
                                               std::to_string(GetInt("know_id")), business_id);
  if (err) Outjson(400, *err);
  Outjson(200, "发送成功", utils::ToJson(row));
}

void MessageController::History() {
  // 1. Fields and tenant.
  const std::string business_id = GetBusinessId();
  const utils::PageWindow paging = utils::Paging(GetInt("page", 1), GetInt("limit", 10));
  const std::string myid = GetString("myid");
  const std::string other_id = GetString("other_id");
  const int64_t my_type = GetInt("my_type");

  // 2. Whose conversations: an empty id stands for anyone.
  const std::string other = other_id.empty() ? "" : std::to_string(utils::GetInt(other_id));
  chatMessage::Parties parties;
  if (my_type == 1) {
    // 3. An agent (the token's, myid if given) reading its own tenant's conversations.
    RequireOwnTenant(business_id);
    parties = {myid.empty() ? "" : std::to_string(caller_.agent_id), other};
  } else {
    // 4. A visitor (myid, proven by its key) reading its own conversations.
    parties = {other, std::to_string(caller_.visiter_id)};
  }

  // 5. One page of the tenant's messages still shown, newest first, and the
  // whole count. Like every list read, one that fails answers an empty page.
  auto history =
      chatMessage::History(business_id, parties, paging.page, paging.limit).value_or_empty();
  Outjson(200, "获取成功", {{"list", utils::ToJson(history.list)}, {"count", history.count}});
}

void MessageController::Read() {
  // 1-3. Only a visitor of the agent's own tenant.
  utils::Row visiter = chatVisiter::GetInfo(GetInt("visiter_id"));
  RequireOwnTenant(utils::Field(visiter, "business_id"));
  // 4. Written before the answer: a count answered as read is read, and it
  // comes after every message the agent could have seen (each is counted in
  // its own transaction before it is pushed).
  if (auto err = chatVisiter::UpdateInfo(visiter["id"], {{"unread", "0"}})) Outjson(400, *err);
  Outjson(200, "更新成功");
}

void MessageController::Delmsg() {
  const int64_t my_type = GetInt("my_type");
  const std::string message_id = GetString("message_id");
  // 1. The caller (proven by the route) can retract only what it sent.
  const std::string myid = std::to_string(my_type == 1 ? caller_.agent_id : caller_.visiter_id);
  const int receive_type = my_type == 1 ? 2 : 1;

  // 2. A message that cannot be read cannot be retracted either.
  utils::Row row = chatMessage::GetSent(message_id, receive_type, myid).value_or_empty();
  if (row.empty()) Outjson(400, "消息不存在");
  // 3. Two minutes, the 120th second included.
  if (!chatMessage::CanRetract(row["create_time"], utils::Time()))
    Outjson(400, "消息已超过2分钟，不能撤回");
  // 4.
  if (chatMessage::Retract(message_id, receive_type, myid)) Outjson(400, "撤回失败");
  // 5. The other side takes the message off its screen.
  boost::json::object who;
  who["id"] = myid;
  const std::string uid =
      my_type == 1 ? ws::VisiterUid(row["receive_id"]) : ws::AgentUid(row["receive_id"]);
  ws::WsSendToUid(uid, {message_id, "delmsg", utils::JsonWrite(who)});
  // 6.
  Outjson(200, "撤回成功");
}

void MessageController::Close() {
  const int64_t my_type = GetInt("my_type");
  const std::string myclientid = GetString("myclientid");
  if (my_type == 2) {
    // 1. A visitor's pages; the agents hear that it left.
    const std::string id = std::to_string(caller_.visiter_id);
    ws::WsCloseUid(ws::VisiterUid(id));
    if (!myclientid.empty()) {
      // Stamped once the pages are closed, not when the task gets its turn.
      // With the pool full, this worker tells the agents itself.
      utils::Go("visitor departure notice", utils::WhenFull::kRunHere,
                [id, myclientid, stamp = chatVisiter::PresenceStamp()] {
                  if (auto err = chatVisiter::OnlineSendMsgToBusiness(id, myclientid,
                                                                      "visiter_level", stamp))
                    SPDLOG_WARN("visitor {} left but still shows online: {}", id, *err);
                });
    }
  } else {
    // 2. An agent's pages.
    ws::WsCloseUid(ws::AgentUid(caller_.agent_id));
  }
  // 3.
  Outjson(200, "关闭成功");
}

}  // namespace controllers::chat
