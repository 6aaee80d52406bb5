#include "models/chatRobot/window_knowledge.h"

#include "models/db/db.h"

namespace models::chatRobot {

Result<utils::Row> WindowKnowledge(const std::string& know_type, const std::string& know_id,
                                   const std::string& business_id) {
  const char* table = know_type == "robot"      ? "chat_robot"
                      : know_type == "question" ? "business_question"
                                                : "business_knowledge";
  return DB().M(table).Where(utils::Row{{"id", know_id}, {"business_id", business_id}}).Find();
}

}  // namespace models::chatRobot
