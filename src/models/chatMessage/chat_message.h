#pragma once
// The message store (chat_message rows) and the checks and hooks around
// storing a chat message.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "models/db/db.h"
#include "models/db/result.h"
#include "models/resource.h"
#include "utils/paging.h"
#include "utils/sync.h"
#include "utils/value.h"

namespace models::chatMessage {

// What AddMessage gives back: the new id (0 on failure), the two parties as
// read (a chat_visiter row and a business_user row, in sender/receiver order)
// and the error.
struct Stored {
  int64_t id = 0;
  utils::Row sender;
  utils::Row receiver;
  utils::Error error;
  // The sender had stored this message already under its client id: `id` is
  // that message's, and nothing was written now (nor may it be pushed again).
  bool repeated = false;
};

// What a sender adds to a message beyond its body.
struct Sending {
  // The sender's own id for the message (ValidClientMsgId), "" for none. A
  // sender stores one message per id: the same id again answers the first.
  std::string client_msg_id;
  // chatVisiter::PresenceStamp taken before the sender found the visitor's
  // page live: the message marks the visitor online as of then. 0: the
  // message says nothing of the visitor's presence (the robot's answer, which
  // may come after the visitor left).
  uint64_t visiter_seen = 0;
};

// Stores one message (none longer than TooLong allows). receive_type 1: a visitor (send_id) writes
// to an agent (receive_id); 2: an agent writes to a visitor, after the tenant check. The message
// row, its copy onto the visitor row (UpdateMsgToVisiter) and the day's chat counter are one
// transaction, shared with the messages that arrive at the same moment (message_batch.h) and
// answered once it has committed: a stored message always counts in unread, and a message whose
// copy fails is not stored. A message refused after its parties are read still counts on its own;
// a counter that cannot be raised never costs the message. The per-city counter is side work
// nobody waits for. `agent`, when the caller has already read the agent row (it must be the row
// of the agent side's id), spares reading it again; `visiter` likewise for the visitor side.
Stored AddMessage(int64_t send_id, int64_t receive_id, int receive_type,
                  const std::string& message_type, const std::string& message,
                  const std::string& source_id, const std::string& client_id,
                  int64_t business_technique_id, int64_t business_chat_id,
                  const utils::Row* agent = nullptr, const utils::Row* visiter = nullptr,
                  const Sending& sending = {});

// A client message id as senders may give it: 1 to 64 of [A-Za-z0-9_-].
bool ValidClientMsgId(std::string_view id);
// What refuses any other client message id.
inline constexpr const char* kBadClientMsgId = "client_msg_id格式不正确";
// The message the sender (receive_type 1: a visitor, 2: an agent or robot)
// stored under that client message id: its id, receive_id, message and
// message_type; an empty row when there is none.
Result<utils::Row> FindByClientMsgId(int64_t send_id, int receive_type,
                                     const std::string& client_msg_id);

// Whose conversations a history asks for; an empty id stands for anyone.
struct Parties {
  std::string agent_id;
  std::string visiter_id;
};
struct HistoryPage {
  utils::Rows list;
  int64_t count = 0;  // of all the matching messages, not of this page
};
// A page of the tenant's messages still shown, newest first: those between the
// agent and anyone, between the visitor and anyone, or between the two; with
// neither, every message of the tenant.
Result<HistoryPage> History(const std::string& business_id, const Parties& parties, int64_t page,
                            int64_t limit);

// The message records as the back office deletes them: softly, by `deletes`.
extern const resource::Table kMessages;
// A page of the tenant's messages still shown, newest first, narrowed by the
// non-empty form fields: message (contains), client_id, source_id, send_id,
// receive_id, message_type (equal), visiter_nickname (the visitor's side has
// that name), business_user_id (the agent's side is that agent), start_time
// and end_time (create_time within, both ends included, compared as text).
// Failed reads list nothing.
resource::Page Records(const std::string& business_id, const utils::Row& form,
                       utils::PageWindow paging);
// The tenant's message with that id, retracted or deleted ones included;
// empty when there is none.
utils::Row Record(const std::string& business_id, int64_t id);

// The message `message_id` when `sender_id` sent it in that direction
// (receive_type 1: a visitor's, 2: an agent's); an empty row otherwise.
Result<utils::Row> GetSent(const std::string& message_id, int receive_type,
                           const std::string& sender_id);
// Hides that message (deletes = 1) from both sides' histories.
[[nodiscard]] utils::Error Retract(const std::string& message_id, int receive_type,
                                   const std::string& sender_id);

// The text a chat message reaches the hub with. Any message_type is stored as
// sent, but only the message types travel as the push's "type": anything else
// goes as "text", so no sender can make its message look like a hub event
// ("delmsg", "visiter_join", "ping", ...).
std::string PushType(const std::string& message_type);

// What refuses a message longer than `max_message_bytes` (65536) bytes.
inline constexpr const char* kMessageTooLong = "消息过长";
bool TooLong(const std::string& message);

// Copies a stored message record onto its visitor, through `tx` (the
// message's own transaction): last message (a long text cut, see
// VisiterCopy), update time, one more unread (raised in the statement itself),
// online as of `visiter_seen` (see Sending; 0 leaves it), and for a visitor's
// message the agent it wrote to.
[[nodiscard]] utils::Error UpdateMsgToVisiter(const utils::Row& record,
                                              const std::string& visiter_id, uint64_t visiter_seen,
                                              const Handle& tx);
// The visitor row's `message`: JSON text of the stored record (with its id),
// its body as VisiterCopy keeps it.
std::string VisiterMessage(const utils::Row& record);
// The visitor's copy of a message body: a "text" longer than 201 bytes keeps
// its longest prefix of whole UTF-8 characters within 201 bytes.
std::string VisiterCopy(const std::string& message_type, const std::string& message);

// The device-push hook for an agent who is offline but wants pushes. No push
// provider stands behind it yet: it records the device on its own copy of the
// form and returns.
void Pushmsg(utils::Row form, const std::string& device_id);

// May the chat window of this tenant be embedded in the page host form
// "__refer__"? The back-office host and tenants without a domain list ("no")
// always pass.
[[nodiscard]] utils::Error CheckDomain(int64_t business_id, const utils::Row& form);
// The domain rule itself: refer against the tenant's check_domain list, with
// manager_host the back-office address without its scheme.
[[nodiscard]] utils::Error DomainAllowed(std::string_view refer, std::string_view check_domain,
                                         std::string_view manager_host);

// May a message sent at create_time (local date text) be retracted at now
// (Unix seconds)? Up to 120 seconds, inclusive.
bool CanRetract(const std::string& create_time, int64_t now);

// The offline e-mail notice of a visitor's message (form of the Sendcustomer
// request) to the address in party_client_id; none for a blacklisted visitor.
[[nodiscard]] utils::Error Pushemail(const utils::Row& form);
// The notice's HTML body. The visitor's text and a file's name are escaped;
// a url is linked only when it is http(s) or an address on this site.
std::string EmailBody(const std::string& message_type, const std::string& message,
                      const std::string& sent_at, const std::string& mobileurl,
                      const std::string& download_url);

}  // namespace models::chatMessage
