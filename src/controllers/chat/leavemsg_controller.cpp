#include "controllers/chat/leavemsg_controller.h"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "chat/conversation.h"
#include "models/chatLeavemsg/chat_leavemsg.h"
#include "models/chatLeavemsg/msgtpl.h"
#include "models/chatVisiter/chat_visiter.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/func.h"
#include "utils/json.h"
#include "utils/paging.h"

namespace controllers::chat {

namespace leavemsg = models::chatLeavemsg;
namespace resource = models::resource;

const Resource LeavemsgController::kResource{
    .table = leavemsg::kLeavemsgs,
    .actions = kDel | kLists | kDetail,
    .deleted_message = "删除成功",
    .private_reads = true,
};

void LeavemsgController::Add() {
  // 1. Fields; the visitor is the one whose key the route checked.
  const int64_t visiter_id = caller_.visiter_id;
  const std::string business_id = GetBusinessId();
  const std::string content = GetString("content");
  const std::string msgtpl_id = GetString("msgtpl_id");

  // 2. Required, in order (the route has already refused a missing visitor).
  if (utils::Trim(business_id).empty()) Outjson(400, "business_id不能为空");
  if (utils::Trim(msgtpl_id).empty()) Outjson(400, "msgtpl_id不能为空");
  if (utils::Trim(content).empty()) Outjson(400, "内容不能为空");

  // 3. The visitor writes only to its own tenant, through that tenant's template.
  const utils::Row visiter = models::chatVisiter::GetProfile(visiter_id);
  const int64_t tenant = utils::GetInt(business_id);
  if (tenant == 0 || utils::GetInt(utils::Field(visiter, "business_id")) != tenant)
    Outjson(400, kIllegal);
  auto msgtpl = models::chatLeavemsg::Msgtpl(business_id, msgtpl_id);
  if (msgtpl.error) Outjson(400, *msgtpl.error);

  // 4. Its active fields.
  auto fields = models::chatLeavemsg::ActiveFields(msgtpl.value);
  if (fields.error) Outjson(400, *fields.error);
  if (fields.value.empty()) Outjson(400, "留言字段不存在");

  // 5-6. One answer per field.
  const leavemsg::Answers answers =
      leavemsg::CollectAnswers(fields.value, utils::JsonDecode(content), msgtpl_id);
  if (!answers.refusal.empty()) Outjson(400, answers.refusal);

  // 7-8. Stored.
  auto stored = leavemsg::Add({{"create_time", utils::Now()},
                               {"content", utils::JsonEncode(utils::Value(answers.list))},
                               {"msgtpl_title", utils::Field(msgtpl.value, "title")},
                               {"visiter_nickname", utils::Field(visiter, "nickname")},
                               {"business_id", business_id},
                               {"deletes", "0"},
                               {"visiter_id", std::to_string(visiter_id)}});
  if (stored.error) Outjson(400, *stored.error);
  // The tenant hears of it: its agents at once, its offline mailbox by mail.
  ::chat::LeftMessageNotice({.business_id = business_id,
                             .id = stored.value,
                             .visiter = &visiter,
                             .chat_id = GetInt("business_chat_id"),
                             .msgtpl_title = utils::Field(msgtpl.value, "title"),
                             .answers = answers.list});

  // 9.
  Outjson(200, "提交成功", boost::json::object{{"id", stored.value}});
}

void LeavemsgController::Lists() {
  // 1. Page and filters; the tenant is the agent's own.
  const utils::PageWindow paging = utils::Paging(GetInt("page", 1), GetInt("limit", 10));
  const utils::Row form = utils::Inputs(ctx_.form);
  const std::string business_id = ReadTenant();

  // 2-3. The page, each message with its visitor.
  auto [rows, count] = resource::Lists(kResource.table, business_id, form, paging);
  const boost::json::value list =
      rows.empty() ? nullptr
                   : utils::ToJson(utils::Value(leavemsg::WithVisiters(rows, business_id)));

  // 4-5. With the counts over the same filter.
  Outjson(
      200, "获取成功",
      boost::json::object{
          {"list", list}, {"count", count}, {"unread", leavemsg::CountUnread(business_id, form)}});
}

utils::Row LeavemsgController::DetailRow(const std::string& business_id) {
  utils::Row row = ResourceController::DetailRow(business_id);
  // Opening it is what reading means; a failed mark leaves it unread, no more.
  if (row.empty()) return row;
  if (auto err = leavemsg::MarkRead(business_id, utils::Field(row, "id")))
    SPDLOG_WARN("leave-message {} not marked read: {}", utils::Field(row, "id"), *err);
  return row;
}

}  // namespace controllers::chat
