#pragma once
// Robot entries (chat_robot rows): a title and the answer to it, added by the
// tenant's agents or mirrored from the tenant's knowledge entries of kind 1;
// and the robot search service at `roboturl`, which is asked for matches and
// told of every entry written.
#include <boost/json/value.hpp>
#include <string>

#include "models/db/result.h"
#include "models/resource.h"

namespace models::chatRobot {

// A title is unique within the tenant for entries added by agents.
extern const resource::Table kRobots;

// The `info` member of the search service's answer to the keywords (line
// breaks removed) for the tenant; null when the answer has none. An error when
// `roboturl` is empty, or the service gave no JSON object within the outbound
// wait.
Result<boost::json::value> Search(const std::string& keywords, const std::string& business_id);
// The same, asked on the calling thread and waiting as long as the service
// takes: for work already running on the outbound pool.
Result<boost::json::value> SearchHere(const std::string& keywords, const std::string& business_id);

// Follows a change of the tenant's knowledge entries (`kind` "add", "edit" or
// "del"; `ids` one id, or for "del" a comma-separated list): the robot entries
// mirrored from them are removed, and for "add" and "edit" written again from
// the entry when it is of kind 1: one per title, the entry's own and each of
// its "|"-separated alternatives. "内容不存在" when the entry is not (or no
// longer) of kind 1.
[[nodiscard]] utils::Error UpdateromKnow(const std::string& business_id, const std::string& ids,
                                         const std::string& kind);

// The tenant's robot entries among the comma-separated ids, when there is a
// search service to tell of them; none otherwise.
utils::Rows ToTell(const std::string& business_id, const std::string& ids);

// The tenant's robot entries were written: the robot's answers follow at once,
// and the search service (when there is one) is told of each row with `act`
// "add", "update" or "del", in the background; its failures are only logged.
void Written(const std::string& business_id, const std::string& act, const utils::Rows& rows);

}  // namespace models::chatRobot
