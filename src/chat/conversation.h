#pragma once
// The conversation's operations: what a visitor, an agent or the robot does in
// a chat, from the checks that need the live pages to the answer's outcome.
// Each owns its order: store, then push, then side work; a message that is not
// stored is pushed nowhere. Storage is the models', delivery the hub's; besides
// the /ws session, this layer alone talks to the hub.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "chat/outcome.h"
#include "models/chatMessage/chat_message.h"
#include "models/rows.h"
#include "utils/sync.h"
#include "utils/value.h"

namespace chat {

// A visitor's message to an agent (Sendcustomer).
struct ToAgent {
  int64_t visiter_id = 0;
  std::string client_id;        // the visitor's own connection
  std::string party_client_id;  // the agent's connection, or the offline mailbox
  int64_t agent_id = 0;
  models::Message message;
  const utils::Row* form = nullptr;  // the request's fields (the domain check, the mail)
};
Outcome SendToAgent(const ToAgent& send);

// An agent's message to a visitor (Sendvisite); `agent` is the sender's row.
struct ToVisiter {
  const utils::Row* agent = nullptr;
  std::string client_id;        // the agent's own connection
  std::string party_client_id;  // the visitor's
  int64_t visiter_id = 0;
  models::Message message;
};
Outcome SendToVisiter(const ToVisiter& send);

// A visitor's message to its window's robot (Sendrobot), which answers in the
// background.
struct ToRobot {
  int64_t visiter_id = 0;
  std::string client_id;
  models::Message message;
  const utils::Row* form = nullptr;
};
Outcome SendToRobot(const ToRobot& send, const std::shared_ptr<utils::WaitGroup>& wg);

// Hands the visitor over to another agent of the tenant (Choosecustomer); the
// tenant's own visitor, checked by the caller.
struct HandOverTo {
  std::string business_id;
  int64_t visiter_id = 0;
  int64_t agent_id = 0;
  const utils::Row* from = nullptr;  // the agent handing over, named to the colleague
};
Outcome HandOver(const HandOverTo& to, const std::shared_ptr<utils::WaitGroup>& wg);

// The agent has read the visitor's messages.
Outcome Read(const std::string& visiter_id);
// Retracts the caller's own message (my_type 1: an agent's, else a visitor's).
Outcome Retract(const std::string& message_id, int64_t my_type, int64_t caller_id);
// Closes the caller's pages; a visitor's agents hear that it left.
void Close(int64_t my_type, int64_t caller_id, const std::string& my_client_id);
// The agent ends its conversation with the visitor (`visiter`, the tenant's
// own, checked by the caller): the visitor's pages are told, so the window
// shows the end and may start anew. A visitor handed over to a colleague
// since is the colleague's: its pages hear nothing of it.
Outcome EndChat(const utils::Row& agent, const utils::Row& visiter);
// A visitor's leave message, stored: the tenant's agents are told at once
// ("leavemsg", the answer waits for it), and the window's configuration
// (`chat_id`, else the tenant's first in use) mails it to its confirmed
// offline mailbox, as outbound side work under the offline mail limits. A
// mail that fails is logged; the message stays stored.
struct LeftMessage {
  std::string business_id;
  int64_t id = 0;                       // the chat_leavemsg row
  const utils::Row* visiter = nullptr;  // its visitor's profile
  int64_t chat_id = 0;
  std::string msgtpl_title;
  utils::List answers;  // as stored: {"key", "val"} per field
};
void LeftMessageNotice(const LeftMessage& left);
// The agent asks the visitor for a rating (Pushcomment).
struct RatingAsk {
  int64_t agent_id = 0;
  int64_t business_id = 0;
  std::string client_id;
  std::string party_client_id;
  int64_t visiter_id = 0;
};
Outcome AskRating(const RatingAsk& ask, const std::shared_ptr<utils::WaitGroup>& wg);

// What the operations store and read, replaceable by tests.
struct Storage {
  std::function<models::chatMessage::Stored(int64_t send_id, int64_t receive_id, int receive_type,
                                            const models::Message& message,
                                            const std::string& client_id, const utils::Row* agent,
                                            const utils::Row* visiter, uint64_t visiter_seen)>
      add_message;
  std::function<utils::Row(int64_t visiter_id)> visiter_profile;
};
// Tests: `storage` stands in for the models while this lives; made and
// dropped while no message is under way.
class ScopedStorage {
 public:
  explicit ScopedStorage(Storage storage);
  ~ScopedStorage();
  ScopedStorage(const ScopedStorage&) = delete;
  ScopedStorage& operator=(const ScopedStorage&) = delete;

 private:
  Storage storage_;
  const Storage* saved_;
};

}  // namespace chat
