/*
 * Maps agents and visitors onto hub uids through hub::AgentUid and hub::VisiterUid, and answers
 * the controllers' questions about pages from the hub. Binding refusals about another owner or a
 * foreign origin become kIllegal, and the hub's other errors pass through as worded. Arrivals and
 * departures are posted to the side-work pool, where NoticeAgents sends the visitor's row to every
 * agent that GetCustomer lists for the tenant. A departure also marks the visitor's row with a
 * stamp taken when Departed was called.
 */
#include "chat/presence.h"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "hub/hub.h"
#include "hub/remote.h"
#include "models/businessUser/business_user.h"
#include "models/chatVisiter/chat_visiter.h"
#include "utils/common.h"
#include "utils/json.h"

namespace chat {
namespace {

namespace businessUser = models::businessUser;
namespace chatVisiter = models::chatVisiter;

constexpr const char* kIllegal = "非法操作";

// Somebody else's page, or an agent's uid on a page of a foreign origin.
utils::Error Refusal(utils::Error err) {
  // For example, a bind that the hub refuses with kBoundToOtherUid returns kIllegal, while no
  // error (nullopt) stays nullopt.
  if (err && (*err == hub::kBoundToOtherUid || *err == hub::kNotAgentOrigin)) return kIllegal;
  return err;
}

bool BoundToOther(const std::string& client_id, const std::string& uid) {
  auto bound = hub::WsGetUidByClientId(client_id);
  // A page with no uid, or an empty one, belongs to nobody, so only a different non-empty uid
  // counts as another's.
  return bound && !bound->empty() && *bound != uid;
}

// Tells every active human agent of the visitor's tenant about its page;
// "visiter_level" also marks the visitor offline as of `stamp`.
utils::Error NoticeAgents(const std::string& visiter_id, const std::string& client_id,
                          const std::string& type, uint64_t stamp) {
  const utils::Row visiter = chatVisiter::GetInfo(visiter_id);
  boost::json::object record;
  record["id"] = visiter_id;
  record["party_client_id"] = client_id;
  // The message text is the visitor's whole row as JSON, and its record carries the visitor id and
  // the page as party_client_id.
  const hub::Message msg{utils::JsonWrite(utils::ToJson(visiter)), type, utils::JsonWrite(record)};
  // Each agent is reached through its uid, so every live page of that agent gets the notice.
  for (const auto& agent : businessUser::GetCustomer(utils::Field(visiter, "business_id"), "id"))
    hub::WsSendToUid(hub::AgentUid(utils::Field(agent, "id")), msg);
  // Only a departure writes the row, using the stamp from when the departure was seen rather than
  // from when this task ran; its error becomes the result that the caller logs.
  if (type == "visiter_level") return chatVisiter::MarkLeft(visiter_id, stamp).error;
  return std::nullopt;
}

}  // namespace

bool AgentLive(int64_t agent_id) {
  return hub::WsIsUidOnline(hub::AgentUid(agent_id));
}

bool VisiterLive(int64_t visiter_id) {
  return hub::WsIsUidOnline(hub::VisiterUid(visiter_id));
}

std::vector<std::string> AgentPages(int64_t agent_id) {
  return hub::WsGetClientIdByUid(hub::AgentUid(agent_id));
}

bool PageLive(const std::string& client_id) {
  return hub::WsIsOnline(client_id);
}

int64_t VisitorsWith(int64_t agent_id) {
  // The group name is "customer" plus the id, so agent 7 counts the pages in group "customer7".
  return hub::WsGetClientIdCountByGroup("customer" + std::to_string(agent_id));
}

utils::Error BindAgentPage(const std::string& client_id, int64_t agent_id, bool only_check) {
  // With only_check the hub only checks the page's origin; nothing is bound.
  if (only_check) return Refusal(hub::WsAgentOriginCheck(client_id));
  return Refusal(hub::WsBindUidOnce(client_id, hub::AgentUid(agent_id)));
}

utils::Error BindVisiterPage(const std::string& client_id, int64_t visiter_id) {
  return Refusal(hub::WsBindUidOnce(client_id, hub::VisiterUid(visiter_id)));
}

bool PageOfOther(const std::string& client_id, int64_t agent_id) {
  return BoundToOther(client_id, hub::AgentUid(agent_id));
}

bool PageOfOtherVisiter(const std::string& client_id, int64_t visiter_id) {
  return BoundToOther(client_id, hub::VisiterUid(visiter_id));
}

void CloseAgentPages(int64_t agent_id) {
  hub::WsCloseUid(hub::AgentUid(agent_id));
}

void Arrived(const std::string& visiter_id, const std::string& client_id) {
  utils::Go(utils::Pool::kSideWork, "visitor arrival notice", utils::WhenFull::kRunHere,
            [visiter_id, client_id] {
              // A join marks no row, so its stamp of 0 is never used.
              if (auto err = NoticeAgents(visiter_id, client_id, "visiter_join", 0))
                SPDLOG_WARN("agents not told of visitor {}: {}", visiter_id, *err);
            });
}

void Departed(const std::string& visiter_id, const std::string& client_id,
              utils::WhenFull when_full) {
  // With when_full the caller decides whether a full pool runs the notice on its own thread or
  // does something else.
  utils::Go(utils::Pool::kSideWork, "visitor departure notice", when_full,
            [visiter_id, client_id, stamp = chatVisiter::PresenceStamp()] {
              if (auto err = NoticeAgents(visiter_id, client_id, "visiter_level", stamp))
                SPDLOG_WARN("visitor {} left but still shows online: {}", visiter_id, *err);
            });
}

utils::Error SharedHubProbe(std::chrono::milliseconds within) {
  return hub::remote::Probe(within);
}

}  // namespace chat
