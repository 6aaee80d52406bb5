/*
 * Hands out chatbot accounts from chat_tuling against a per-day call quota and stores each
 * account's last raw answer. The quota check and the spending happen in one conditional update,
 * and a second read by id fetches the credentials.
 */
#include "models/chatMessage/tuling.h"

#include "models/db/db.h"
#include "utils/common.h"

namespace models::chatMessage {

Result<std::optional<TulingAccount>> TakeTulingAccount(const std::string& today) {
  const Cond used_today = Cond::Eq("dates", today);
  // Assignments run in order: lefttimes is decided on the day the row had
  // before `dates` is moved to today.
  auto taken =
      DB().M("chat_tuling")
          .Where(Cond::All(
              {Cond::Eq("status", "1"),
               Cond::Any({Cond::Not(used_today), Cond::Compare("lefttimes", Op::kGe, "1")})}))
          .Order("id", Dir::kAsc)
          .UpdateFirst({Set::If("lefttimes", used_today, Set::Add("lefttimes", -1),
                                Set::AddOf("lefttimes", "maxtimes", -1)),
                        Set::To("dates", today)});
  if (taken.error) return {std::nullopt, std::move(taken.error)};
  // A value of 0 means no row was updated, so no account has a call left.
  if (taken.value == 0) return {};
  auto row = DB().M("chat_tuling").Field("id,keys,uid").Where("id", taken.value).Find();
  if (row.error) return {std::nullopt, std::move(row.error)};
  // The row can be gone between the update and this read, and that case also gives nothing.
  if (row.value.empty()) return {};
  return {TulingAccount{taken.value, row.value["keys"], row.value["uid"]}, std::nullopt};
}

utils::Error SaveTulingResponse(int64_t id, const std::string& response) {
  return DB().M("chat_tuling").Where("id", id).Update({{"response", response}}).error;
}

}  // namespace models::chatMessage
