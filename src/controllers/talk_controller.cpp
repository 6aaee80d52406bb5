/*
 * Serves the chat pages and the tenant sign-up. Any site may frame the visitors' window, but no
 * site may frame the back office or the mobile page. Register answers act=getcode and act=reg
 * through their Outjson and serves the sign-up page for any other act.
 */
#include "controllers/talk_controller.h"

#include "models/business/business.h"
#include "models/businessUser/business_user.h"
#include "models/businessUser/email_code.h"
#include "utils/func.h"
#include "web/static_files.h"

namespace controllers {

namespace tenant = models::business;

void TalkController::Get() {
  web::ServePage(ctx_, "talk.html", web::Framing::kAnySite);
}
void TalkController::Manager() {
  web::ServePage(ctx_, "manager.html", web::Framing::kNobody);
}
void TalkController::Mobile() {
  web::ServePage(ctx_, "mobile.html", web::Framing::kNobody);
}

void TalkController::Register() {
  const std::string act = GetString("act");
  if (act == "getcode") Getcode();
  if (act == "reg") Reg();
  web::ServePage(ctx_, "register.html", web::Framing::kNobody);
}

void TalkController::Getcode() {
  if (auto err = models::businessUser::RequestEmailCode(GetString("email"), ctx_.client_ip))
    Outjson(400, *err);
  Outjson(200, "发送成功，请登录邮箱查看");
}

void TalkController::Reg() {
  utils::Row form = utils::Inputs(ctx_.form);
  // The id is dropped so the applicant cannot pick the new row's id, and the ip comes from the
  // connection, not from the form.
  form.erase("id");
  form["ip"] = ctx_.client_ip;
  if (auto err = tenant::CheckSignUp(form)) Outjson(400, *err);
  if (models::businessUser::UsernameExists(form["username"])) Outjson(400, "该邮箱账号已注册使用");
  // The mailbox must be the applicant's: the code mailed to it, before anything is written.
  auto [code_id, wrong] = models::businessUser::CheckEmailCode(form["username"], form["code"]);
  if (wrong) Outjson(400, *wrong);
  // SignUp receives the id of the checked code along with the form.
  if (auto err = tenant::SignUp(form, code_id)) Outjson(400, *err);
  Outjson(200, "申请成功，您可登录后台接入");
}

}  // namespace controllers
