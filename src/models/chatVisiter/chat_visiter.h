#pragma once
// The visitors (chat_visiter rows).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "utils/value.h"

namespace models::chatVisiter {

// Creates a visitor from the field map and names it after the chat configuration
// (its nickname + the id in upper-case base 36). Returns the new id, or 0 and the
// database error.
std::pair<int64_t, utils::Error> Add(utils::Row fields, const std::string& config_id);
// The visitor row with that id; an empty row when there is none.
utils::Row GetInfo(const utils::Value& id);
// Writes the map's column keys to the visitor row with that id.
utils::Error UpdateInfo(const utils::Value& id, const utils::Row& fields);
// Sum of unread over the tenant's visitors assigned to the agent.
int64_t GetUnreadSum(const std::string& business_id, const std::string& business_user_id);
// Tells every active human agent of the visitor's tenant about the visitor's page
// ("visiter_join", "visiter_level"); "visiter_level" also marks the visitor offline.
// Callers run it as side work.
utils::Error OnlineSendMsgToBusiness(const std::string& visiter_id, const std::string& client_id,
                                     const std::string& type);

// The tenant's agents ordered by how many online, active visitors each holds,
// fewest first (ties in the database's order). Agents without such a visitor
// are not listed.
std::vector<std::string> AgentsByLoad(const std::string& business_id);

// The visitor's key: hex HMAC-SHA256 of the decimal visitor id under the
// configured secret_key. Getvisiter hands it out with the row; every action
// that acts as that visitor asks for it back.
std::string VisiterToken(int64_t visiter_id);
// Does token belong to the visitor? Never for an id below 1, nor while no
// secret_key is configured (a key made with an empty secret proves nothing).
bool CheckVisiterToken(int64_t visiter_id, const std::string& token);

}  // namespace models::chatVisiter
