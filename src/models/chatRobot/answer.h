#pragma once
// The robot's own answer to a visitor's text, taken from the tenant's robot
// entries (chat_robot): asked by the robot engine before it turns to the
// chatbot, and by the back office's robot search.
//
// With `roboturl` set the search service is asked; without it, an in-memory
// index of the tenant's entry titles (models::chatRobot::TitleIndex) answers, built on
// first use and built again after the tenant's entries change.
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "utils/value.h"

namespace models::chatRobot {

// The `content` of the tenant's entry whose title best matches `keywords`
// (already cleaned of line breaks), or nothing when no entry matches well
// enough or the lookup fails. With a search service (`roboturl`) this waits for
// the service on the calling thread: call it on the outbound pool then
// (`AsksSearchService`).
std::optional<std::string> FindAnswer(int64_t business_id, const std::string& keywords);
bool AsksSearchService();

// Without the service: the tenant's robot entry (its row) whose title best
// matches the keywords; empty when none matches.
utils::Row BestEntry(int64_t business_id, const std::string& keywords);

// The answer in the search service's `info`: a non-empty text is the answer
// itself; an object answers its `content` text; an array answers with the
// first of its elements that gives one of these. Anything else: no answer.
std::optional<std::string> AnswerOf(const boost::json::value& info);

// The tenant's robot entries changed: the next question builds its index anew.
void EntriesChanged(int64_t business_id);

}  // namespace models::chatRobot
