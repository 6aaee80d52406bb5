#pragma once
// The shared shape of the back-office resources: add, edit, delete, list and
// detail of a tenant's rows. A resource controller declares its `Resource`
// (the model's table plus what the answers need) and overrides only the hooks
// that are particular to it; the five actions below run from the declaration.
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "controllers/app_controller.h"
#include "models/resource.h"
#include "utils/value.h"

namespace controllers {

// The shared actions a resource has; the route table routes only these.
enum ResourceActions : unsigned {
  kAdd = 1,
  kEdit = 2,
  kDel = 4,
  kLists = 8,
  kDetail = 16,
  kAllActions = kAdd | kEdit | kDel | kLists | kDetail,
};

// A field a write cannot do without, and the answer when it is missing.
struct Required {
  enum class Kind {
    kText,  // missing when absent or white space only
    kInt,   // missing when its integer value is 0
  };
  std::string field;
  std::string message;
  Kind kind = Kind::kText;
};

struct Resource {
  const models::resource::Table& table;
  std::vector<Required> add = {};   // checked on Add, in this order
  std::vector<Required> edit = {};  // checked on Edit, in this order, before `id`
  // The answer to an Add that duplicates a row of the tenant; empty: Add
  // makes no duplicate check.
  std::string duplicate_message = {};
  unsigned actions = kAllActions;
  std::string deleted_message = "操作成功";
  // Lists and Detail are the tenant's private records: only its agents read
  // them, and always their own tenant's (a business_id in the form is ignored).
  // Otherwise they are the tenant's public pages, named by the form's business_id.
  bool private_reads = false;
  // Columns the public reads answer only to an agent of the tenant (by its
  // token): what the tenant keeps from its visitors, such as its mailbox.
  std::vector<std::string> agent_only = {};
};

class ResourceController : public AppController {
 public:
  ResourceController(web::Context& ctx, const Resource& resource)
      : AppController(ctx), resource_(resource) {}

  void Add();
  void Edit();
  void Del();
  void Lists();
  void Detail();

 protected:
  // The form as a map of texts, its business_id the caller's tenant.
  utils::Row Form(const Caller& caller) const;
  // The tenant whose rows Lists and Detail read: the admitted agent's for
  // private records, else the form's business_id (ends the action when empty).
  std::string ReadTenant();
  // Drops the agent-only columns from what a public read answers, unless the
  // caller is an agent of the tenant.
  void Conceal(utils::Rows& rows, const std::string& business_id);
  // Ends the action with 400 and the message of the first missing field.
  void Validate(const std::vector<Required>& required, const utils::Row& form);

  // Hooks, each run at its step of the shared action, given the agent the
  // route admitted; one may end the action with its own answer. The form given is the whole
  // flattened request form; only the table's writable columns of it are ever written.
  virtual void BeforeAdd(const Caller&, utils::Row& /*form*/) {}
  virtual void AfterAdd(const Caller&, int64_t /*id*/, const utils::Row& /*form*/) {}
  virtual void BeforeEdit(const Caller&, utils::Row& /*form*/) {}
  virtual void AfterEdit(const Caller&, const std::string& /*id*/, const utils::Row& /*form*/) {}
  virtual void BeforeDel(const Caller&, const std::string& /*ids*/) {}
  virtual void AfterDel(const Caller&, const std::string& /*ids*/) {}
  // Adds what a listed page shows beyond the stored columns.
  virtual void Decorate(utils::Rows& /*rows*/, const std::string& /*business_id*/) {}
  // The listed page as answered: by default the decorated rows (null when none).
  virtual boost::json::value Listed(utils::Rows& rows, const std::string& business_id);
  // The row Detail answers; by default the tenant's row with the text `id`.
  virtual utils::Row DetailRow(const std::string& business_id);
  const Resource& resource_;
};

}  // namespace controllers
