#include "chat/assign.h"

#include <algorithm>
#include <boost/json.hpp>
#include <vector>

#include "chat/presence.h"
#include "models/business/conversation.h"
#include "models/businessUser/business_user.h"
#include "models/chatVisiter/chat_visiter.h"
#include "models/chatWindow/mailbox.h"
#include "models/rows.h"
#include "utils/common.h"

namespace chat {
namespace {

namespace business = models::business;
namespace chatVisiter = models::chatVisiter;

constexpr const char* kIllegal = "非法操作";
constexpr const char* kNobody = "当前无客服在线";

// The party a window writes to in the offline e-mail mode. The window never
// learns the tenant's mailbox: the server mails the configuration's own.
constexpr const char* kMailboxParty = "unline_email";

const utils::Row* FindById(const utils::Rows& rows, const std::string& id) {
  for (const auto& row : rows)
    if (!id.empty() && utils::Field(row, "id") == id) return &row;
  return nullptr;
}

boost::json::object Party(const utils::Row& agent, const std::string& page, const char* online) {
  return {{"business_user_id", utils::Field(agent, "id")},
          {"party_client_id", page},
          {"online", online},
          {"nickname", utils::Field(agent, "nickname")},
          {"headimg", utils::Field(agent, "headimg")}};
}

}  // namespace

Outcome Assign(const std::string& business_id, int64_t visiter_id, int64_t config_id,
               const std::string& groups_ids) {
  // Configuration, visitor (one of this tenant's), skill group.
  const utils::Row config = business::GetChatConfig(business_id, config_id);
  const models::ChatConfig window = models::ChatConfig::From(config);
  const utils::Row visiter = chatVisiter::GetInfo(visiter_id);
  if (utils::GetInt(utils::Field(visiter, "business_id")) != utils::GetInt(business_id))
    return Outcome::Refused(400, kIllegal);
  const auto group = business::GetTechniqueUserIds(business_id, groups_ids);

  // Candidates: active human agents of the group, switched online, with a live page.
  utils::Rows candidates;
  for (auto& agent : models::businessUser::GetCustomer(business_id, "id,online,nickname,headimg")) {
    if (!group.empty() &&
        std::find(group.begin(), group.end(), utils::Field(agent, "id")) == group.end())
      continue;
    if (utils::Field(agent, "online") != "1" ||
        !AgentLive(utils::GetInt(utils::Field(agent, "id"))))
      continue;
    candidates.push_back(std::move(agent));
  }

  // The configuration's distribution rule, otherwise anyone of them.
  const utils::Row* chosen = nullptr;
  if (!candidates.empty()) {
    const std::string& rule = window.customer_distribute;
    if (rule == "2") {
      chosen = FindById(candidates, utils::Field(visiter, "business_user_id"));
    } else if (rule == "3") {
      for (const auto& id : chatVisiter::AgentsByLoad(business_id))
        if ((chosen = FindById(candidates, id))) break;
    }
    if (!chosen) chosen = &candidates[utils::Rand(0, static_cast<int64_t>(candidates.size()) - 1)];
  }

  // The chosen agent's pages, read again: one may have closed meanwhile.
  std::vector<std::string> pages;
  if (chosen) pages = AgentPages(utils::GetInt(utils::Field(*chosen, "id")));
  if (!pages.empty()) return Outcome::Done("获取成功", Party(*chosen, pages.front(), "1"));

  // Nobody to talk to: the offline e-mail mode, if configured with a
  // confirmed mailbox.
  if (window.unline_type != 4) return Outcome::Refused(301, kNobody);
  auto [email, err] = models::chatWindow::ConfirmedMailbox(config);
  if (err) return Outcome::Failed(*err);
  if (email.empty()) return Outcome::Refused(301, kNobody);
  return Outcome::Done("获取成功", Party(business::GetOwner(business_id), kMailboxParty, "0"));
}

}  // namespace chat
