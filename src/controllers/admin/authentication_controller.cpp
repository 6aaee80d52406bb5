#include "controllers/admin/authentication_controller.h"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>

#include "clients/http/mail.h"
#include "models/admin/authentication.h"
#include "models/admin/idcard.h"
#include "models/business/business.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/json.h"
#include "utils/settings.h"
#include "utils/sync.h"

namespace controllers::admin {
namespace {

namespace idcard = models::admin::idcard;

constexpr const char* kApproved = "已实名认证，无需提交";

// What a submission may write; the rest of the row is the server's.
constexpr const char* kSubmitted[] = {"host", "id_card", "card_head", "card_back", "license"};

// The division-code table, read once. Null when it cannot be read: numbers are
// then neither admitted nor refused, the submission fails as a whole.
const idcard::DivisionCodes* DivisionCodes() {
  static const std::optional<idcard::DivisionCodes> codes = [] {
    idcard::DivisionCodes table;
    const std::string file = idcard::DivisionCodeFile();
    if (auto err = idcard::LoadDivisionCodes(file, table)) {
      SPDLOG_ERROR("division codes not loaded from {}: {}", file, *err);
      return std::optional<idcard::DivisionCodes>();
    }
    return std::optional<idcard::DivisionCodes>(std::move(table));
  }();
  return codes ? &*codes : nullptr;
}

std::chrono::year_month_day Today() {
  const auto parts = utils::Split(utils::Date("Y-m-d"), '-');
  return std::chrono::year(static_cast<int>(utils::GetInt(parts.at(0)))) /
         static_cast<int>(utils::GetInt(parts.at(1))) /
         static_cast<int>(utils::GetInt(parts.at(2)));
}

// The operator reads the submission as the JSON text it is: a plain-text mail,
// so the tenant's texts can never act as markup.
void MailOperator(const utils::Row& written) {
  const std::string to = utils::GetSettings().mailuser;
  if (to.empty()) {
    SPDLOG_WARN("authentication mail not sent: no mailuser configured");
    return;
  }
  const std::string body = utils::JsonWrite(utils::ToJson(written));
  if (auto err = clients::SendMail(to, "实名认证通知", body, clients::MailBody::kText))
    SPDLOG_WARN("authentication mail not sent: {}", *err);
}

}  // namespace

void AuthenticationController::Add() {
  // 1. The agent (admitted by its token) and the submitted fields.
  const std::string business_id = caller_.business_id;
  utils::Row fields;
  for (const char* key : kSubmitted) fields[key] = GetString(key);

  // 2. Required documents.
  if (utils::Empty(fields["host"])) Outjson(400, "域名不能为空，且需要备案");
  if (utils::Empty(fields["id_card"])) Outjson(400, "身份证号不能为空");
  if (utils::Empty(fields["card_head"])) Outjson(400, "请上传身份证正面");
  if (utils::Empty(fields["card_back"])) Outjson(400, "请上传身份证反面");

  // 3. An approved tenant has nothing to submit.
  utils::Row tenant = models::business::GetInfo(business_id);
  if (tenant["authentication"] == "1") Outjson(400, kApproved);

  // 4. The licence, or the photo of the person holding the card.
  if (utils::Empty(fields["license"])) {
    if (tenant["business_type"] == "1") Outjson(400, "请上传营业执照");
    if (tenant["business_type"] == "2") Outjson(400, "请上传手持身份证拍照");
  }

  // 5. Nor has a tenant whose submission was approved.
  const auto [existing, read_err] = models::admin::GetAuthentication(business_id);
  if (read_err) Outjson(400, *read_err);
  if (!existing.empty() && existing.at("authentication_state") == "1") Outjson(400, kApproved);

  // 6. The identity number.
  const idcard::DivisionCodes* codes = DivisionCodes();
  if (!codes) Outjson(400, "身份证号暂时无法校验");
  if (idcard::CheckIdNumber(fields["id_card"], *codes, Today()) != idcard::IdNumberFault::kNone)
    Outjson(400, "身份证号不正确");

  // 7-8. Pending again, with the tenant's names of now; create_time only once.
  fields["business_id"] = business_id;
  fields["business_name"] = tenant["business_name"];
  fields["business_type"] = tenant["business_type"];
  fields["authentication_state"] = "0";
  fields["fail_reason"] = "";
  fields["category_id"] = "228";
  if (existing.empty()) fields["create_time"] = utils::Now();
  if (auto err = models::admin::SaveAuthentication(fields, existing.empty())) Outjson(400, *err);

  // 9-10. The operator hears of every stored submission; the answer does not
  // wait for the mail.
  utils::Go(utils::Pool::kOutbound, "authentication mail", utils::WhenFull::kDrop,
            [fields] { MailOperator(fields); });
  Outjson(200, "提交成功");
}

void AuthenticationController::Detail() {
  const auto [row, read_err] = models::admin::GetAuthentication(caller_.business_id);
  if (read_err) Outjson(400, *read_err);
  Outjson(200, "获取成功",
          row.empty() ? boost::json::value(boost::json::object{}) : utils::ToJson(row));
}

}  // namespace controllers::admin
