/*
 * Answers a visitor's keywords from the tenant's robot entries. When a search service is
 * configured, it is asked on the calling thread. Otherwise a process-wide TitleIndexCache is used,
 * filled per tenant by LoadEntries from chat_robot and scored by TitleIndex::Best. EntriesChanged
 * drops a tenant's index so the next lookup loads it again.
 */
#include "models/chatRobot/answer.h"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "models/chatRobot/chat_robot.h"
#include "models/chatRobot/title_index_cache.h"
#include "models/db/db.h"
#include "utils/common.h"
#include "utils/settings.h"

namespace models::chatRobot {
namespace {

models::chatRobot::TitleIndexCache& Indexes() {
  // The static cache reads its size and age limits from the settings once, on first use. Negative
  // settings are clamped to 0.
  static models::chatRobot::TitleIndexCache cache({
      .max_tenants =
          static_cast<size_t>(std::max<int64_t>(0, utils::GetSettings().robot_index_tenants)),
      .max_age =
          std::chrono::seconds(std::max<int64_t>(0, utils::GetSettings().robot_index_seconds)),
  });
  return cache;
}

std::optional<std::vector<models::chatRobot::TitleIndex::Entry>> LoadEntries(int64_t business_id) {
  // Loads the newest entries first, at most robot_index_entries of them.
  auto [rows, err] = DB().M(kRobots.name)
                         .Field("id,title,content")
                         .Where("business_id", std::to_string(business_id))
                         .Order("id", Dir::kDesc)
                         .Limit(std::max<int64_t>(0, utils::GetSettings().robot_index_entries))
                         .Select();
  if (err) return std::nullopt;  // not kept: the next question reads again
  std::vector<models::chatRobot::TitleIndex::Entry> entries;
  entries.reserve(rows.size());
  for (utils::Row& row : rows)
    entries.push_back(
        {utils::GetInt(row["id"]), {std::move(row["title"])}, std::move(row["content"])});
  return entries;
}

std::optional<models::chatRobot::TitleIndex::Match> LocalMatch(int64_t business_id,
                                                               const std::string& keywords) {
  // A missing tenant or blank keywords never touch the cache or the database.
  if (business_id <= 0 || utils::Trim(keywords).empty()) return std::nullopt;
  auto index = Indexes().Get(business_id, LoadEntries);
  if (!index) return std::nullopt;
  return index->Best(keywords);
}

}  // namespace

std::optional<std::string> AnswerOf(const boost::json::value& info) {
  if (const auto* text = info.if_string()) {
    if (!text->empty()) return std::string(*text);
  } else if (const auto* object = info.if_object()) {
    if (const auto* content = object->if_contains("content"))
      if (content->is_string() && !content->as_string().empty())
        return std::string(content->as_string());
  } else if (const auto* list = info.if_array()) {
    // Nested arrays are searched depth first, and the first element that gives an answer wins.
    for (const auto& item : *list)
      if (auto answer = AnswerOf(item)) return answer;
  }
  return std::nullopt;
}

bool AsksSearchService() {
  return !utils::GetSettings().roboturl.empty();
}

std::optional<std::string> FindAnswer(int64_t business_id, const std::string& keywords) {
  if (!AsksSearchService()) {
    auto match = LocalMatch(business_id, keywords);
    if (!match) return std::nullopt;
    return match->content;
  }
  // This call blocks for as long as the service takes, which is why callers check
  // AsksSearchService first.
  auto [info, err] = SearchHere(keywords, std::to_string(business_id));
  if (err) {
    SPDLOG_WARN("robot search for tenant {}: {}", business_id, *err);
    return std::nullopt;
  }
  return AnswerOf(info);
}

utils::Row BestEntry(int64_t business_id, const std::string& keywords) {
  // This always uses the local index, whether or not a service is configured, and then reads the
  // full row of the matching entry.
  auto match = LocalMatch(business_id, keywords);
  if (!match) return {};
  return resource::Detail(kRobots, std::to_string(business_id), std::to_string(match->id));
}

void EntriesChanged(int64_t business_id) {
  Indexes().Forget(business_id);
}

}  // namespace models::chatRobot
