#pragma once
// Who may call an action, declared once where the action is routed. The web
// layer only carries the declaration to the controller; the controllers' base
// resolves it (tokens, visitor keys) after Prepare and before the action, and
// refuses the request there.
#include <cstdint>

namespace web {

struct Access {
  enum class Who : uint8_t {
    kPublic,   // anyone: the action reads whatever it needs from the form
    kVisitor,  // the visitor named by `visiter_id`, proven by its `visiter_token`
    kAgent,    // the agent whose session the form's `token` is
    kOwner,    // an agent that owns its tenant (`is_supper` "1")
    kParty,    // a chat page of either side: `my_type` tells which, `myid` names the caller
  };
  // How an agent without a known token is refused: 300 "token不存在" /
  // "登录已过期" (the back office's answer), or 400 "非法操作" like every other
  // refusal of the pages that serve both sides.
  enum class TokenRefusal : uint8_t { kLogin, kIllegal };
  // kParty: which `my_type` values name an agent; every other value names a visitor.
  enum class AgentWhen : uint8_t { kTypeIs1, kTypeIsNot2 };

  Who who = Who::kPublic;
  TokenRefusal token_refusal = TokenRefusal::kLogin;
  AgentWhen agent_when = AgentWhen::kTypeIs1;
  // kParty: an agent may leave `myid` empty (the action then reads it as "no
  // filter"); otherwise `myid` must be the agent's own id.
  bool myid_optional = false;

  bool AgentSide(int64_t my_type) const {
    return agent_when == AgentWhen::kTypeIs1 ? my_type == 1 : my_type != 2;
  }
};

namespace access {

inline constexpr Access kPublic{};
inline constexpr Access kVisitor{.who = Access::Who::kVisitor};
inline constexpr Access kAgent{.who = Access::Who::kAgent};
inline constexpr Access kOwner{.who = Access::Who::kOwner};

// The chat pages that serve both sides refuse everything with "非法操作".
// History: an agent (my_type 1) may leave myid empty to read the whole tenant.
inline constexpr Access kChatReader{.who = Access::Who::kParty,
                                    .token_refusal = Access::TokenRefusal::kIllegal,
                                    .myid_optional = true};
// Delmsg: an agent is my_type 1.
inline constexpr Access kChatParty{.who = Access::Who::kParty,
                                   .token_refusal = Access::TokenRefusal::kIllegal};
// Close: a visitor is my_type 2, anything else is an agent.
inline constexpr Access kChatCloser{.who = Access::Who::kParty,
                                    .token_refusal = Access::TokenRefusal::kIllegal,
                                    .agent_when = Access::AgentWhen::kTypeIsNot2};
// Bindws: an agent (my_type 1) is refused like the back office.
inline constexpr Access kPageBinder{.who = Access::Who::kParty};

}  // namespace access
}  // namespace web
