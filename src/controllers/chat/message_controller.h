#pragma once
// A live conversation between a visitor's chat window and an agent's workbench.
#include <cstdint>
#include <string>

#include "controllers/app_controller.h"
#include "models/rows.h"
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
  // The agent ends its conversation with a visitor of its tenant.
  void Endchat();

 private:
  // The message a send's form carries, with its defaults.
  models::Message Sending();
};

}  // namespace controllers::chat
