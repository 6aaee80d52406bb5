#include "models/chatRobot/answer.h"

namespace models::chatRobot {

// Filled in with the per-tenant title index and the robot search service.
std::optional<std::string> FindAnswer(int64_t, const std::string&) { return std::nullopt; }

}  // namespace models::chatRobot
