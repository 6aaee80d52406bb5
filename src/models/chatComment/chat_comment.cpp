/*
 * Stores rating requests and takes their answers, with the database deciding every race.
 * AddComment checks Asked, inserts, and on an insert error asks again to tell a lost race from any
 * other failure. UpdateComment writes only while score is still 0, so the affected-row count shows
 * which of two answers won. Only a winning answer with a positive score is handed to side work
 * that adds it to the city statistics.
 */
#include "models/chatComment/chat_comment.h"

#include <spdlog/spdlog.h>

#include "models/businessUser/business_user.h"
#include "models/chatComment/statistics.h"
#include "models/db/db.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/sync.h"

namespace models::chatComment {
namespace {

constexpr const char* kTable = "chat_comment";
constexpr const char* kAlreadyAsked = "当前聊天已推送评价";

// True when a row exists for this chat pair and agent; an empty result counts as not yet asked.
bool Asked(int64_t business_user_id, const std::string& pair) {
  return !DB().M(kTable)
              .Field("id")
              .Where(Cond::All({Cond::Eq("client_id", pair),
                                Cond::Eq("business_user_id", std::to_string(business_user_id))}))
              .Find()
              .value_or_empty()
              .empty();
}

}  // namespace

std::pair<int64_t, utils::Error> AddComment(int64_t visiter_id, int64_t business_user_id,
                                            const std::string& pair) {
  if (Asked(business_user_id, pair)) return {0, kAlreadyAsked};
  auto [agent, agent_err] = businessUser::GetInfoById(business_user_id);
  // The request is stored with score 0, the unanswered mark that IsOpen and UpdateComment test,
  // and with the business_id taken from the agent's row.
  auto [id, err] = DB().M(kTable).Insert({{"client_id", pair},
                                          {"business_user_id", std::to_string(business_user_id)},
                                          {"visiter_id", std::to_string(visiter_id)},
                                          {"score", "0"},
                                          {"business_id", utils::Field(agent, "business_id")},
                                          {"create_time", utils::Now()}});
  // A request that arrived together with this one got in first: the unique
  // key refused this row.
  if (err && Asked(business_user_id, pair)) return {0, kAlreadyAsked};
  return {id, std::move(err)};
}

bool IsOpen(int64_t id, int64_t visiter_id, const std::string& pair) {
  return !DB().M(kTable)
              .Field("id")
              .Where(Cond::All({Cond::Eq("id", std::to_string(id)),
                                Cond::Eq("visiter_id", std::to_string(visiter_id)),
                                Cond::Eq("client_id", pair), Cond::Eq("score", "0")}))
              .Find()
              .value_or_empty()
              .empty();
}

Updated UpdateComment(int64_t id, const utils::Row& fields) {
  Updated out;
  // The affected-row count tells the one answer that got in from one that
  // came too late.
  auto updated = DB().M(kTable)
                     .Where(Cond::All({Cond::Eq("id", std::to_string(id)), Cond::Eq("score", "0")}))
                     .Update(fields);
  if (updated.error) {
    out.error = std::move(updated.error);
    return out;
  }
  // A write without error that matched no row means another answer already set the score, so
  // changed stays false.
  out.changed = updated.value > 0;
  const std::string score = utils::Field(fields, "score");
  // The score is compared as text: "5" passes, while "0" and "-1" fail because '-' sorts before
  // '0'.
  if (out.changed && !utils::Empty(score) && score > "0") {
    const int64_t points = utils::GetInt(score);
    // With the pool full, the caller counts it rather than lose it.
    utils::Go(utils::Pool::kSideWork, "rating statistics", utils::WhenFull::kRunHere, [id, points] {
      if (auto err = StatisticsCityComment(id, points))
        SPDLOG_WARN("rating {} not counted: {}", id, *err);
    });
  }
  return out;
}

}  // namespace models::chatComment
