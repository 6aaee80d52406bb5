#pragma once
#include <boost/json/object.hpp>
#include <cstdint>
#include <string>

#include "controllers/app_controller.h"
#include "utils/value.h"

namespace controllers::business {

// Agents: sign-up helpers, sessions (log-in, the page's WebSocket, online
// switch, hand-over) and the tenant's account management.
class UserController : public AppController {
 public:
  using AppController::AppController;

  // Tenant sign-up
  void Addbusiness();
  void Emailcode();

  // Sessions
  void Login();
  void Logout();
  void Bindws();
  void Choosecustomer();
  void Transonline();

  // Accounts
  void Lists();
  void Getuserinfo();
  void Updateuserinfo();
  void Deluserinfo();
  void Adduserinfo();
  void Getbusinessinfo();

 private:
  // The client id must name a live connection that no other uid holds.
  void CheckConnection(const std::string& client_id, bool bound_to_other);
  void BindAgentPage(const std::string& client_id);
  void BindVisiterPage(const std::string& client_id);
  // Ends the action with 400 unless the form's oldpassword is the caller's.
  void CheckOwnPassword();
  // Closes the live pages of an agent whose session has ended.
  void ClosePages(int64_t agent_id);
};

// The answer's copy of an agent row: the stored password hash never leaves.
boost::json::object PublicAgentRow(utils::Row row);

}  // namespace controllers::business
