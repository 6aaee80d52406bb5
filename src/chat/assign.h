#pragma once
// Which agent a visitor's window talks to.
#include <cstdint>
#include <string>

#include "chat/outcome.h"

namespace chat {

// Chooses the agent for a visitor of the tenant through the window's
// configuration: the active human agents of the skill group (`groups_ids`,
// empty: all), switched online with a live page, picked by the window's
// distribution rule (2: the visitor's last agent, 3: the least loaded), else
// any of them. Nobody live: the tenant's owner behind the offline mailbox,
// when the window mails and its mailbox is confirmed; refused 301 otherwise.
// The data names the agent and the page to write to.
Outcome Assign(const std::string& business_id, int64_t visiter_id, int64_t config_id,
               const std::string& groups_ids);

}  // namespace chat
