#pragma once
// Who is here: the pages bound to agents and visitors, as the controllers ask
// about them, and the notices that tell a tenant's agents when a visitor's page
// comes and goes.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/sync.h"
#include "utils/value.h"

namespace chat {

// Has the agent (the visitor) a live page?
bool AgentLive(int64_t agent_id);
bool VisiterLive(int64_t visiter_id);
// The agent's live pages, in the hub's order.
std::vector<std::string> AgentPages(int64_t agent_id);
// Is the connection live?
bool PageLive(const std::string& client_id);
// Visitor pages in the agent's group, that is writing to it.
int64_t VisitorsWith(int64_t agent_id);

// Binding a page to the caller: "非法操作" for a page bound to somebody else
// or an agent's uid on a page of a foreign origin; other refusals as the hub
// words them. `only_check` looks without binding (a busy agent keeps its page
// unbound, so nobody is assigned to it).
[[nodiscard]] utils::Error BindAgentPage(const std::string& client_id, int64_t agent_id,
                                         bool only_check);
[[nodiscard]] utils::Error BindVisiterPage(const std::string& client_id, int64_t visiter_id);
// Whether the connection is bound to a uid other than the agent's (the visitor's).
bool PageOfOther(const std::string& client_id, int64_t agent_id);
bool PageOfOtherVisiter(const std::string& client_id, int64_t visiter_id);
// Ends every page of the agent.
void CloseAgentPages(int64_t agent_id);

// The visitor's page is bound: its tenant's agents are told ("visiter_join").
// Side work; with the pool full, the caller tells them itself.
void Arrived(const std::string& visiter_id, const std::string& client_id);
// The visitor has gone (its last page, or it closed them): stamped now, when
// the departure is seen; the agents are told ("visiter_level") and the row
// marked offline as of that stamp, as side work posted with `when_full`.
void Departed(const std::string& visiter_id, const std::string& client_id,
              utils::WhenFull when_full);

// Whether the hub shared with other processes answers within `within`;
// nothing to say (no error) when the hub is this process's alone.
utils::Error SharedHubProbe(std::chrono::milliseconds within);

}  // namespace chat
