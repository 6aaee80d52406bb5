/*
 * Adds one rating to the statistics_city slot of the chat it rates. It reads the comment row, then
 * the chat's first visitor message, then the visitor, and stops at the first error or missing row.
 * The slot is keyed by tenant, day and hour of that first message, and the visitor's province and
 * city. The last step only adds to a row that already exists.
 */
#include "models/chatComment/statistics.h"

#include "clients/ip/ip.h"
#include "models/chatMessage/statistics.h"
#include "models/db/db.h"
#include "utils/common.h"
#include "utils/date.h"

namespace models::chatComment {
utils::Error StatisticsCityComment(int64_t comment_id, int64_t score) {
  auto comment = DB().M("chat_comment").Find(comment_id);
  if (comment.error) return comment.error;
  // A missing comment gives the same answer as a chat with no messages.
  if (comment.value.empty()) return "消息不存在";
  utils::Row& rated = comment.value;
  // The chat began with the visitor's first message on this connection pair.
  auto first =
      DB().M("chat_message")
          .Where(Cond::All({Cond::Eq("send_id", rated["visiter_id"]), Cond::Eq("receive_type", "1"),
                            Cond::Eq("receive_id", rated["business_user_id"]),
                            Cond::Eq("client_id", rated["client_id"])}))
          .Order("id", Dir::kAsc)
          .Find();
  if (first.error) return first.error;
  if (first.value.empty()) return "消息不存在";
  // The first message's create_time, not the rating's time, picks the day and hour of the slot.
  const std::string& began = first.value["create_time"];
  // A visitor that cannot be read must not pass for one nobody could place.
  auto visiter = DB().M("chat_visiter").Find(rated["visiter_id"]);
  if (visiter.error) return visiter.error;
  if (visiter.value.empty()) return "游客不存在";
  const auto [province, city] = chatMessage::VisiterPlace(visiter.value);

  // The increments are done in SQL with an empty field map, so ratings counted at the same moment
  // each add their own score and times.
  return DB()
      .M("statistics_city")
      .Where(Cond::All({Cond::Eq("business_id", rated["business_id"]),
                        Cond::Eq("dates", utils::Date("Y-m-d", began)),
                        Cond::Eq("times", clients::ip::GetHour(began)),
                        Cond::Eq("province", province), Cond::Eq("city", city)}))
      .Update({}, {Set::Add("comment_times", 1), Set::Add("comment_score", score)})
      .error;
}

}  // namespace models::chatComment
