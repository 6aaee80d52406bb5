#pragma once
// What the chat window shows when a visitor picks an entry: the row of a robot
// entry, a quick question or a knowledge entry.
#include <string>

#include "models/db/result.h"
#include "utils/value.h"

namespace models::chatRobot {

// The tenant's row with that id from chat_robot (know_type "robot"),
// business_question ("question") or business_knowledge (any other kind); an
// empty row when the tenant has none of that id.
Result<utils::Row> WindowKnowledge(const std::string& know_type, const std::string& know_id,
                                   const std::string& business_id);

}  // namespace models::chatRobot
