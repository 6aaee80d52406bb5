#pragma once
// The robot's own answer to a visitor's text, taken from the tenant's robot
// entries (chat_robot): asked by the robot engine before it turns to the
// chatbot, and by the back office's robot search.
#include <cstdint>
#include <optional>
#include <string>

namespace models::chatRobot {

// The `content` of the tenant's entry whose title best matches `keywords`
// (already cleaned of line breaks), or nothing when no entry matches well
// enough or the lookup fails.
std::optional<std::string> FindAnswer(int64_t business_id, const std::string& keywords);

}  // namespace models::chatRobot
