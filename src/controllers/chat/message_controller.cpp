#include "controllers/chat/message_controller.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>

#include "chat/assign.h"
#include "chat/conversation.h"
#include "clients/ip/ip.h"
#include "models/chatMessage/chat_message.h"
#include "models/chatMessage/offline_mail_limit.h"
#include "models/chatMessage/robot.h"
#include "models/chatMessage/statistics.h"
#include "models/chatRobot/window_knowledge.h"
#include "models/chatVisiter/chat_visiter.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/func.h"
#include "utils/json.h"
#include "utils/paging.h"
#include "utils/sync.h"

namespace controllers::chat {
namespace {

namespace chatMessage = models::chatMessage;
namespace chatRobot = models::chatRobot;
namespace chatVisiter = models::chatVisiter;

std::string Or(std::string value, const std::string& def) {
  return value.empty() ? def : value;
}

}  // namespace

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
    if (!row.empty() &&
        utils::GetInt(utils::Field(row, "business_id")) != utils::GetInt(business_id))
      row.clear();
  }
  // The page the visitor is on, when its window names one; else where the
  // window itself was opened from.
  const chatVisiter::HostPage page =
      chatVisiter::CheckHostPage(GetString("from_url"), GetString("from_title"));
  if (!row.empty() && !page.url.empty() &&
      (page.url != utils::Field(row, "from_url") ||
       page.title != utils::Field(row, "from_title"))) {
    // A visitor who came back from another page: its agents see this one.
    const utils::Row seen{{"from_url", page.url}, {"from_title", page.title}};
    if (auto err = chatVisiter::UpdateInfo(utils::Field(row, "id"), seen))
      SPDLOG_WARN("visitor {}: page not recorded: {}", utils::Field(row, "id"), *err);
    else
      for (const auto& [k, v] : seen) row[k] = v;
  }
  // Otherwise a new visitor, placed by its address.
  if (row.empty()) {
    utils::Row fields{
        {"ip", ctx_.client_ip},
        {"from_url", page.url.empty() ? ctx_.Header(web::http::field::referer) : page.url},
        {"from_title", page.title},
        {"header", ctx_.Header(web::http::field::user_agent)},
        {"source_id", Or(GetString("source_id"), "1")},
        {"business_id", business_id},
    };
    auto place = clients::ip::GetIpInfo(ctx_.client_ip);
    fields["ip_addr"] = place.city;
    fields["addinfo"] = utils::JsonWrite(utils::ToJson(place.detail));
    fields["province"] = place.province;
    auto [id, err] = chatVisiter::Add(fields, config_id);
    if (id == 0) Outjson(400, "创建失败");
    // Registered: with the pool full, this worker counts it itself.
    utils::Go(
        utils::Pool::kSideWork, "visitor statistics", utils::WhenFull::kRunHere,
        [tenant = utils::GetInt(business_id)] {
          if (auto err = chatMessage::StatisticsVisiter(tenant))
            SPDLOG_WARN("tenant {}: new visitor not counted: {}", tenant, *err);
        },
        ctx_.sidework);
    row = chatVisiter::GetInfo(id);
  }

  // 3. The row and the key the window shows from now on.
  row["visiter_token"] = chatVisiter::VisiterToken(utils::Field(row, "id"));
  Outjson(200, "获取成功", utils::ToJson(row));
}

void MessageController::Getcustomer() {
  // 1. Fields.
  const std::string business_id = GetBusinessId();
  const int64_t visiter_id = GetInt("visiter_id");
  const int64_t config_id = GetInt("config_id");
  const std::string groups_ids = GetString("groups_ids");
  if (utils::Empty(business_id) || visiter_id == 0) Outjson(400, "商户ID和游客不能为空");

  // 2. The agent, or the offline mailbox, chosen by the conversation.
  Answer(::chat::Assign(business_id, visiter_id, config_id, groups_ids));
}

models::Message MessageController::Sending() {
  return models::Message{.type = Or(GetString("message_type"), "text"),
                         .body = GetString("message"),
                         .source_id = Or(GetString("source_id"), "1"),
                         .technique_id = GetInt("business_technique_id"),
                         .chat_id = GetInt("business_chat_id"),
                         .client_msg_id = GetString("client_msg_id")};
}

void MessageController::Sendcustomer() {
  const int64_t business_user_id = GetInt("business_user_id");
  const utils::Row form = utils::Inputs(ctx_.form);
  Answer(::chat::SendToAgent(
      {.visiter_id = caller_.visiter_id,
       .client_id = GetString("client_id"),
       .party_client_id = Or(GetString("party_client_id"), std::to_string(business_user_id)),
       .agent_id = business_user_id,
       .message = Sending(),
       .form = &form}));
}

void MessageController::Sendvisite() {
  Answer(::chat::SendToVisiter({.agent = &caller_.agent,
                                .client_id = GetString("client_id"),
                                .party_client_id = GetString("party_client_id"),
                                .visiter_id = GetInt("visiter_id"),
                                .message = Sending()}));
}

void MessageController::Sendrobot() {
  const utils::Row form = utils::Inputs(ctx_.form);
  Answer(::chat::SendToRobot({.visiter_id = caller_.visiter_id,
                              .client_id = GetString("client_id"),
                              .message = Sending(),
                              .form = &form},
                             ctx_.sidework));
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
  // Only a visitor of the agent's own tenant.
  const utils::Row visiter = chatVisiter::GetInfo(GetInt("visiter_id"));
  RequireOwnTenant(utils::Field(visiter, "business_id"));
  Answer(::chat::Read(utils::Field(visiter, "id")));
}

void MessageController::Delmsg() {
  const int64_t my_type = GetInt("my_type");
  Answer(::chat::Retract(GetString("message_id"), my_type,
                         my_type == 1 ? caller_.agent_id : caller_.visiter_id));
}

void MessageController::Close() {
  const int64_t my_type = GetInt("my_type");
  ::chat::Close(my_type, my_type == 2 ? caller_.visiter_id : caller_.agent_id,
                GetString("myclientid"));
  Outjson(200, "关闭成功");
}

void MessageController::Endchat() {
  const utils::Row visiter = chatVisiter::GetInfo(GetInt("visiter_id"));
  RequireOwnTenant(utils::Field(visiter, "business_id"));
  Answer(::chat::EndChat(caller_.agent, visiter));
}

}  // namespace controllers::chat
