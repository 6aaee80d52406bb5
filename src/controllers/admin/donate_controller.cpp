#include "controllers/admin/donate_controller.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>

#include "models/admin/platform.h"
#include "models/businessUser/business_user.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/http/mail.h"
#include "utils/json.h"
#include "utils/paging.h"
#include "utils/settings.h"
#include "utils/sync.h"

namespace controllers::admin {
namespace {

// The operator reads feedback in an HTML mail: the tenant's texts go in as
// text, never as markup.
void MailOperator(const std::string& nickname, const std::string& title,
                  const std::string& content) {
  const std::string to = utils::GetSettings().mailuser;
  if (to.empty()) {
    SPDLOG_WARN("feedback mail not sent: no mailuser configured");
    return;
  }
  const std::string body =
      "标题：" + utils::HtmlEscape(title) + "<br><br>" + utils::HtmlEscape(content);
  // A subject is one header line: line breaks in a nickname become spaces.
  std::string subject = nickname + "用户留言";
  std::replace_if(
      subject.begin(), subject.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  if (auto err = utils::SendMail(to, subject, body))
    SPDLOG_WARN("feedback mail not sent: {}", *err);
}

}  // namespace

void DonateController::Addfeedback() {
  // 1-2. The agent; what a feedback may write is its title and content.
  auto [agent, agent_err] = models::businessUser::GetInfoById(GetBusinessUserIdByToken());
  if (agent_err) Outjson(400, *agent_err);
  utils::Row fields{{"title", GetString("title")},
                    {"content", GetString("content")},
                    {"business_id", agent["business_id"]},
                    {"business_user_id", agent["id"]},
                    {"category_id", "226"}};

  // 3-4. Required, and one title per agent.
  if (utils::Empty(fields["title"])) Outjson(400, "标题不能为空");
  if (utils::Empty(fields["content"])) Outjson(400, "内容不能为空");
  if (models::admin::FeedbackTitleUsed(agent["id"], fields["title"])) Outjson(400, "标题已存在");

  // 5.
  fields["create_time"] = utils::Now();
  auto [id, err] = models::admin::AddFeedback(fields);
  if (err) Outjson(400, *err);

  // 6-7. The mail goes out on its own; the answer does not wait for it.
  utils::GoOutbound("feedback mail",
                    [nickname = agent["nickname"], title = fields["title"],
                     content = fields["content"]] { MailOperator(nickname, title, content); });
  Outjson(200, "操作成功", boost::json::object{{"id", id}});
}

void DonateController::Listfeedback() {
  // Feedback is private to the tenant: the token's tenant, never a form field.
  auto [agent, err] = models::businessUser::GetInfoById(GetBusinessUserIdByToken());
  if (err) Outjson(400, *err);
  const utils::PageWindow page = utils::Paging(GetInt("page", 1), GetInt("limit", 10));
  auto [rows, count] = models::admin::ListFeedback(agent["business_id"], GetString("title"),
                                                   GetString("is_handle"), page);
  Outjson(200, "获取成功", boost::json::object{{"list", utils::ToJson(rows)}, {"count", count}});
}

void DonateController::Lists() {
  Outjson(200, "success", utils::ToJson(models::admin::ListDonations()));
}

}  // namespace controllers::admin
