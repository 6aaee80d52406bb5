#pragma once
// A live conversation between a visitor's chat window and an agent's workbench.
#include <cstdint>
#include <string>

#include "controllers/app_controller.h"
#include "utils/value.h"

namespace controllers::chat {

class MessageController : public AppController {
 public:
  using AppController::AppController;

  // The window's visitor: the stored one (with its key, of this tenant) or a
  // new one. Answers the row and its visiter_token.
  void Getvisiter();
  // An online agent for the visitor, or the offline e-mail address.
  void Getcustomer();
  // Visitor to agent.
  void Sendcustomer();
  // Agent to visitor.
  void Sendvisite();
  // Visitor to the configuration's robot, which answers in the background.
  void Sendrobot();
  // The robot entry, quick question or knowledge entry a visitor picked.
  void Sendknowledge();
  // A page of the conversation's messages, newest first.
  void History();
  // The agent has read the visitor's messages.
  void Read();
  // Retracts one's own message within two minutes.
  void Delmsg();
  // Closes the caller's live connections.
  void Close();

 private:
  // Binds the caller's connection to uid unless it is bound to another one,
  // which ends the action with 400 "非法操作".
  void BindCaller(const std::string& client_id, const std::string& uid);
  // The message the sender stored already under the form's client_msg_id
  // (see chatMessage::FindByClientMsgId); an empty row when it gave none or
  // this one is new. A malformed id ends the action with 400.
  utils::Row Repeated(const std::string& client_msg_id, int64_t sender, int receive_type);
};

}  // namespace controllers::chat
