#include "controllers/admin/donate_controller.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>

#include "clients/http/mail.h"
#include "models/admin/platform.h"
#include "utils/common.h"
#include "utils/json.h"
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
  if (auto err = clients::SendMail(to, subject, body, clients::MailBody::kHtml))
    SPDLOG_WARN("feedback mail not sent: {}", *err);
}

}  // namespace

const Resource DonateController::kResource{
    .table = models::admin::kFeedback,
    .add = {{"title", "标题不能为空"}, {"content", "内容不能为空"}},
    .duplicate_message = "标题已存在",  // the same agent and title
    .actions = kAdd | kLists,
    .private_reads = true,
};

void DonateController::BeforeAdd(const Caller& caller, utils::Row& form) {
  form["business_user_id"] = std::to_string(caller.agent_id);
  form["category_id"] = "226";
}

void DonateController::AfterAdd(const Caller& caller, int64_t, const utils::Row& form) {
  // The mail goes out on its own; the answer does not wait for it.
  utils::Go(utils::Pool::kOutbound, "feedback mail", utils::WhenFull::kDrop,
            [nickname = utils::Field(caller.agent, "nickname"), title = utils::Field(form, "title"),
             content = utils::Field(form, "content")] { MailOperator(nickname, title, content); });
}

void DonateController::Lists() {
  Outjson(200, "success", utils::ToJson(models::admin::ListDonations()));
}

}  // namespace controllers::admin
