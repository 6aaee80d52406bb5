#pragma once
// Rating requests (chat_comment rows): one per chat (the connection pair
// "visitor client id|agent client id") and agent, answered at most once.
#include <cstdint>
#include <string>
#include <utility>

#include "utils/value.h"

namespace models::chatComment {

// A new unanswered request of the agent in the chat named by `pair`; its id.
// A second request for the same pair and agent gives "当前聊天已推送评价", also
// when two arrive at once (the table's unique key decides).
[[nodiscard]] std::pair<int64_t, utils::Error> AddComment(int64_t visiter_id,
                                                          int64_t business_user_id,
                                                          const std::string& pair);

// Is there an unanswered request `id` of that visitor in the chat `pair`?
bool IsOpen(int64_t id, int64_t visiter_id, const std::string& pair);

// Writes the answer's columns to request `id`, but only while it is still
// unanswered (score 0): of two answers arriving together exactly one changes
// the row. `changed` tells whether this one did; only then is a score counted
// in the city statistics (side work, not awaited).
struct Updated {
  bool changed = false;
  utils::Error error;
};
Updated UpdateComment(int64_t id, const utils::Row& fields);

}  // namespace models::chatComment
