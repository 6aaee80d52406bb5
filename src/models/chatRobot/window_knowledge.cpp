/*
 * Fetches one row for the chat window from the robot, quick-question or knowledge table. The row
 * must match both the id and the tenant.
 */
#include "models/chatRobot/window_knowledge.h"

#include "models/chatRobot/chat_robot.h"
#include "models/db/db.h"
#include "models/knowledge/knowledge.h"
#include "models/knowledge/navigation.h"

namespace models::chatRobot {

Result<utils::Row> WindowKnowledge(const std::string& know_type, const std::string& know_id,
                                   const std::string& business_id) {
  // Any know_type other than "robot" or "question", including an empty one, reads the knowledge
  // table.
  const resource::Table& table = know_type == "robot"      ? kRobots
                                 : know_type == "question" ? knowledge::kQuestions
                                                           : knowledge::kKnowledges;
  return DB()
      .M(table.name)
      .Where(Cond::All({Cond::Eq("id", know_id), Cond::Eq("business_id", business_id)}))
      .Find();
}

}  // namespace models::chatRobot
