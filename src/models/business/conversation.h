#pragma once
// The tenant-level reads and checks of a conversation: the tenant check before
// an agent's message, chat-window configurations, skill groups, the owner.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "models/db/result.h"
#include "utils/value.h"

namespace models::business {

// The tenant check before an agent's message is stored: the tenant must exist
// and be enabled, and an unauthenticated tenant may not have used up its
// quota. Every call that finds the tenant enabled counts one more chat in
// yes_chat (side work, one atomic statement); the quota test uses the value
// read before that increment.
[[nodiscard]] std::pair<utils::Row, utils::Error> IsAuthentication(int64_t business_id);

// The tenant's chat-window configuration with that id; an empty row when the
// tenant has none of that id (another tenant's id included) or it cannot be read.
utils::Row GetChatConfig(const std::string& business_id, int64_t id);
// The chat-window configuration with that id when it is in use (status 1),
// whichever tenant it is; an empty row when there is none.
Result<utils::Row> GetActiveChatConfig(int64_t id);
// The agent ids of the tenant's skill group: none asked for (empty
// groups_ids) gives no list; a group that does not exist gives one empty id,
// which admits nobody.
std::vector<std::string> GetTechniqueUserIds(const std::string& business_id,
                                             const std::string& groups_ids);
// The tenant's check_domain list, kept in memory (read for every message a
// page sends); "" when the tenant cannot be read.
std::string DomainList(int64_t business_id);
// The tenant's owner account (is_supper 1); an empty row when there is none.
utils::Row GetOwner(const std::string& business_id);

}  // namespace models::business
