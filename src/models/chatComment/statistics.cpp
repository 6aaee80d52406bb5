#include "models/chatComment/statistics.h"

#include "models/db/db.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/ip/ip.h"

namespace models::chatComment {
utils::Error StatisticsCityComment(int64_t comment_id, int64_t score) {
  utils::Row comment = DB().M("chat_comment").Find(comment_id);
  if (comment.empty()) return "消息不存在";
  // The chat began with the visitor's first message on this connection pair.
  utils::Row first = DB().M("chat_message")
                         .Where(utils::Row{{"send_id", comment["visiter_id"]},
                                           {"receive_type", "1"},
                                           {"receive_id", comment["business_user_id"]},
                                           {"client_id", comment["client_id"]}})
                         .Order("id asc")
                         .Find();
  if (first.empty()) return "消息不存在";
  utils::Row visiter = DB().M("chat_visiter").Find(comment["visiter_id"]);

  const std::string sql =
      "UPDATE `statistics_city` SET `comment_times` = `comment_times` + 1, `comment_score` = "
      "`comment_score` + " +
      std::to_string(score) + " WHERE `business_id` = " + utils::SqlQuote(comment["business_id"]) +
      " AND `dates` = " + utils::SqlQuote(utils::Date("Y-m-d", first["create_time"])) +
      " AND `times` = " + utils::SqlQuote(utils::ip::GetHour(first["create_time"])) +
      " AND `province` = " + utils::SqlQuote(visiter["province"]) +
      " AND `city` = " + utils::SqlQuote(visiter["ip_addr"]);
  return DB().Exec(sql).second;
}

}  // namespace models::chatComment
