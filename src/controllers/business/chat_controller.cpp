#include "controllers/business/chat_controller.h"

#include <spdlog/spdlog.h>

#include "models/chatWindow/chat_window.h"
#include "models/chatWindow/mailbox.h"
#include "utils/common.h"

namespace controllers::business {

namespace resource = models::resource;
namespace mailbox = models::chatWindow;
using models::chatWindow::kChats;

const Resource ChatController::kResource{
    .table = kChats,
    .add = {{"web_title", "名称不能为空"}},
    .edit = {{"web_title", "名称不能为空"}},
    .duplicate_message = "名称已存在",
    // The visitor's window reads its configuration; the offline mailbox is
    // the tenant's own business.
    .agent_only = {"unline_email", "unline_email_confirmed"},
};

void ChatController::BeforeAdd(const Caller& caller, utils::Row& form) {
  // Where the tenant's offline mail goes is the owner's choice, as the accounts are.
  if (!utils::Field(form, "unline_email").empty() && !caller.IsOwner()) Outjson(400, kIllegal);
}

void ChatController::BeforeEdit(const Caller& caller, utils::Row& form) {
  auto address = form.find("unline_email");
  if (address == form.end()) return;
  auto [stored, err] = mailbox::ChatConfigOf(caller.business_id, utils::Field(form, "id"));
  if (err) Outjson(400, *err);
  // Another tenant's id changes nothing; the same address keeps its confirmation.
  if (stored.empty() || address->second == utils::Field(stored, "unline_email")) return;
  if (!caller.IsOwner()) Outjson(400, kIllegal);
  // A new address is unconfirmed, also when it is changed back to an old one.
  if (auto reset = mailbox::ResetMailbox(caller.business_id, utils::Field(stored, "id")))
    Outjson(400, *reset);
}

void ChatController::AfterDel(const Caller& caller, const std::string& ids) {
  // What is left is never read again (ids are not reused): only tidied up.
  if (auto err = mailbox::ResetMailbox(caller.business_id, ids))
    SPDLOG_WARN("tenant {}: mailboxes of deleted configurations kept: {}", caller.business_id,
                *err);
}

void ChatController::Decorate(utils::Rows& rows, const std::string& /*business_id*/) {
  if (auto err = mailbox::AddMailboxStates(rows)) Outjson(400, *err);
}

utils::Row ChatController::DetailRow(const std::string& business_id) {
  const int64_t id = GetInt("id", 0);
  utils::Rows rows{id == 0 ? resource::First(kChats, business_id)
                           : resource::Detail(kChats, business_id, std::to_string(id))};
  // The visitors' windows read this on every visit; the state is for the
  // tenant's agents only (the answer keeps it from anybody else).
  if (AgentOfTenant(business_id) != 0)
    if (auto err = mailbox::AddMailboxStates(rows)) Outjson(400, *err);
  return rows.front();
}

utils::Row ChatController::OwnConfig() {
  if (GetInt("id") <= 0) Outjson(400, "ID不能为空");
  auto [config, err] = mailbox::ChatConfigOf(caller_.business_id, GetString("id"));
  if (err) Outjson(400, *err);
  if (config.empty()) Outjson(400, "配置不存在");
  return config;
}

void ChatController::Emailcode() {
  const utils::Row config = OwnConfig();
  if (auto err = mailbox::RequestMailboxCode(config, ctx_.client_ip)) Outjson(400, *err);
  Outjson(200, "发送成功，请登录邮箱查看");
}

void ChatController::Confirmemail() {
  const utils::Row config = OwnConfig();
  if (auto err = mailbox::ConfirmMailbox(config, GetString("code"))) Outjson(400, *err);
  Outjson(200, "确认成功");
}

}  // namespace controllers::business
