#pragma once
#include "controllers/resource.h"

namespace controllers::business {

// Chat-window configurations; Detail without an id answers the first one.
// The offline mailbox (unline_email) is the owner's to set, and mails go there
// only once its holder confirmed it: Emailcode mails a code to it, Confirmemail
// takes the code back (both the owner's, for one configuration `id`).
class ChatController : public ResourceController {
 public:
  static const Resource kResource;
  explicit ChatController(web::Context& ctx) : ResourceController(ctx, kResource) {}

  void Emailcode();
  void Confirmemail();

 protected:
  void BeforeAdd(const Caller& caller, utils::Row& form) override;
  void BeforeEdit(const Caller& caller, utils::Row& form) override;
  void AfterDel(const Caller& caller, const std::string& ids) override;
  void Decorate(utils::Rows& rows, const std::string& business_id) override;
  utils::Row DetailRow(const std::string& business_id) override;

 private:
  // The caller's configuration named by the form's id; ends the action when
  // there is none.
  utils::Row OwnConfig();
};

}  // namespace controllers::business
