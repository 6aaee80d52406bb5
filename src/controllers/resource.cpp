/*
 * Runs the five shared actions of a tenant's resource from its Resource declaration. Writes take
 * the form through Form, which pins business_id to the caller's tenant, check the declared
 * required fields, run the Before hook, call the model, run the After hook and answer. Reads pick
 * the tenant through ReadTenant, read through the model, then pass the rows to Conceal, which
 * strips agent-only columns unless the caller is an agent of that tenant. Lists also pages the
 * rows and answers through the Listed hook.
 */
#include "controllers/resource.h"

#include <boost/json.hpp>

#include "utils/common.h"
#include "utils/func.h"
#include "utils/json.h"

namespace controllers {
namespace {

namespace resource = models::resource;

// An int field counts as missing when it parses to 0, so "0" is missing as well as a blank; a text
// field is missing only when it trims to empty.
bool Missing(const Required& r, const utils::Row& form) {
  const std::string value = utils::Field(form, r.field);
  if (r.kind == Required::Kind::kInt) return utils::GetInt(value) == 0;
  return utils::Trim(value).empty();
}

// Edit checks id as an integer, so an id that parses to 0 is refused.
const std::vector<Required> kId{{"id", "ID不能为空", Required::Kind::kInt}};
// Del takes one id or a comma-separated list of them.
const std::vector<Required> kIds{{"id", "ID不能为空"}};

}  // namespace

utils::Row ResourceController::Form(const Caller& caller) const {
  utils::Row form = utils::Inputs(ctx_.form);
  // Whatever tenant the client names, every write and condition stays in the caller's.
  form["business_id"] = caller.business_id;
  return form;
}

void ResourceController::Validate(const std::vector<Required>& required, const utils::Row& form) {
  for (const Required& r : required)
    if (Missing(r, form)) Outjson(400, r.message);
}

void ResourceController::Add() {
  const Caller& caller = caller_;
  utils::Row form = Form(caller);
  Validate(resource_.add, form);
  BeforeAdd(caller, form);
  const resource::Table& table = resource_.table;
  // The duplicate check is skipped when duplicate_message is empty, and it looks only at the row
  // that Writable builds from the form within the caller's tenant.
  if (!resource_.duplicate_message.empty() &&
      resource::Exists(table, resource::Writable(table, form, caller.business_id)))
    Outjson(400, resource_.duplicate_message);
  auto [id, err] = resource::Add(table, caller.business_id, form);
  if (err) Outjson(400, *err);
  AfterAdd(caller, id, form);
  Outjson(200, "操作成功", boost::json::object{{"id", id}});
}

void ResourceController::Edit() {
  const Caller& caller = caller_;
  utils::Row form = Form(caller);
  Validate(resource_.edit, form);
  Validate(kId, form);
  BeforeEdit(caller, form);
  // The id handed to the model is the field's integer written back as text, not the raw input.
  const std::string id = std::to_string(utils::GetInt(form["id"]));
  if (auto err = resource::Edit(resource_.table, caller.business_id, id, form)) Outjson(400, *err);
  AfterEdit(caller, id, form);
  Outjson(200, "操作成功");
}

void ResourceController::Del() {
  const Caller& caller = caller_;
  const utils::Row form = Form(caller);
  Validate(kIds, form);
  // kIds is a text check, so a list such as "3,4" passes as it stands and reaches the hooks and
  // the model whole.
  const std::string ids = utils::Field(form, "id");
  BeforeDel(caller, ids);
  if (auto err = resource::Del(resource_.table, caller.business_id, ids)) Outjson(400, *err);
  AfterDel(caller, ids);
  Outjson(200, resource_.deleted_message);
}

void ResourceController::Lists() {
  // Page 1 with 10 rows per page when the request names neither.
  const utils::PageWindow paging = utils::Paging(GetInt("page", 1), GetInt("limit", 10));
  // Unlike the writes, this uses the raw form, so its business_id is not replaced; the tenant goes
  // to the model separately.
  const utils::Row form = utils::Inputs(ctx_.form);
  const std::string business_id = ReadTenant();
  auto [rows, count] = resource::Lists(resource_.table, business_id, form, paging);
  Conceal(rows, business_id);
  Outjson(200, "获取成功",
          boost::json::object{{"list", Listed(rows, business_id)}, {"count", count}});
}

boost::json::value ResourceController::Listed(utils::Rows& rows, const std::string& business_id) {
  Decorate(rows, business_id);
  return utils::ToJson(rows);
}

utils::Row ResourceController::DetailRow(const std::string& business_id) {
  return resource::Detail(resource_.table, business_id, GetString("id"));
}

std::string ResourceController::ReadTenant() {
  return resource_.private_reads ? caller_.business_id : GetBusinessId();
}

void ResourceController::Conceal(utils::Rows& rows, const std::string& business_id) {
  // Private reads are already limited to the tenant's agents, so nothing is hidden there.
  if (resource_.private_reads || resource_.agent_only.empty() || rows.empty()) return;
  // A nonzero answer means the caller is an agent of this tenant and sees every column.
  if (AgentOfTenant(business_id) != 0) return;
  for (utils::Row& row : rows)
    for (const std::string& column : resource_.agent_only) row.erase(column);
}

void ResourceController::Detail() {
  const std::string business_id = ReadTenant();
  // The row is wrapped in a one-row list so that Conceal serves both reads; front() is that row.
  utils::Rows row{DetailRow(business_id)};
  Conceal(row, business_id);
  Outjson(200, "获取成功", utils::ToJson(row.front()));
}

}  // namespace controllers
