#pragma once
// The rating side of the per-city counters (see models/chatMessage/statistics.h).
#include <cstdint>

#include "utils/value.h"

namespace models::chatComment {

// Adds a stored score (1..5) to the slot in which the rated chat began: the
// day and hour key of the chat's first visitor message, the visitor's province
// and city. A slot that has no row is left alone; a chat without messages
// gives "消息不存在". Runs as side work through utils::Go(fn), not awaited.
[[nodiscard]] utils::Error StatisticsCityComment(int64_t comment_id, int64_t score);

}  // namespace models::chatComment
