#include "models/business/conversation.h"

#include <spdlog/spdlog.h>

#include "models/db/db.h"
#include "models/db/row_cache.h"
#include "utils/common.h"
#include "utils/sync.h"

namespace models::business {

std::pair<utils::Row, utils::Error> IsAuthentication(int64_t business_id) {
  // A tenant that cannot be read is refused like a missing one.
  utils::Row row = DB().M("business").Where("id", business_id).Find().value_or_empty();
  if (row.empty()) return {std::move(row), "商户信息不存在"};
  if (row["status"] == "0") return {std::move(row), "该商户已被禁用"};
  // One statement, so concurrent chats never lose a count. Callers may be side
  // tasks themselves: with the pool full, the caller counts it.
  utils::Go(utils::Pool::kSideWork, "chat count", utils::WhenFull::kRunHere, [business_id] {
    auto counted =
        DB().M("business").Where("id", business_id).Update({}, {Set::Add("yes_chat", 1)});
    if (counted.error) SPDLOG_WARN("tenant {}: chat not counted: {}", business_id, *counted.error);
  });
  if (row["authentication"] == "0" &&
      utils::GetInt(row["max_chat"]) < utils::GetInt(row["yes_chat"]))
    return {std::move(row), "当前商户未进行实名认证，认证后才能使用"};
  return {std::move(row), std::nullopt};
}

utils::Row GetChatConfig(const std::string& business_id, int64_t id) {
  // No configuration and an unreadable one both leave the window without the
  // offline rule and distribution rule.
  return DB()
      .M("business_chat")
      .Where("id", id)
      .Where("business_id", business_id)
      .Find()
      .value_or_empty();
}

Result<utils::Row> GetActiveChatConfig(int64_t id) {
  return DB()
      .M("business_chat")
      .Where(Cond::All({Cond::Eq("id", std::to_string(id)), Cond::Eq("status", "1")}))
      .Find();
}

std::vector<std::string> GetTechniqueUserIds(const std::string& business_id,
                                             const std::string& groups_ids) {
  if (groups_ids.empty()) return {};
  std::string ids = DB().M("business_technique")
                        .Where("business_id", business_id)
                        .Where("id", groups_ids)
                        .GetField("business_user_ids")
                        .value_or_empty();  // unreadable: like a group that does not exist
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t pos = ids.find(',', start);
    out.push_back(ids.substr(start, pos == std::string::npos ? pos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

std::string DomainList(int64_t business_id) {
  // Only check_domain is kept: the counters written on every chat (yes_chat)
  // leave it alone.
  static RowCache& cache = *new RowCache("business", {"id", "check_domain"});
  return utils::Field(cache.GetById(business_id), "check_domain");
}

utils::Row GetOwner(const std::string& business_id) {
  return DB()
      .M("business_user")
      .Where("business_id", business_id)
      .Where("is_supper", 1)
      .Find()
      .value_or_empty();
}

}  // namespace models::business
