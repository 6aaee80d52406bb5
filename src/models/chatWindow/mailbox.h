#pragma once
// The offline mailbox of a chat-window configuration (its unline_email) and
// the confirmation it needs before any offline message is mailed there.
//
// Whoever configures a window names the address, and every visitor of the
// tenant can then write to it: unconfirmed, that is a way to send anybody
// mail in the platform's name. So the address's holder confirms it first with
// a code mailed to it, which the tenant's owner enters (a code and not a link:
// a mail scanner that follows links must not confirm for the holder). The
// confirmation belongs to one address (business_chat_mailbox); an address
// changed by any means is unconfirmed until confirmed again.
#include <string>

#include "models/db/result.h"
#include "utils/value.h"

namespace models::chatWindow {

// The configuration's unline_email when its holder confirmed it; "" when it
// is empty or unconfirmed. `config` is a business_chat row.
Result<std::string> ConfirmedMailbox(const utils::Row& config);

// Adds "unline_email_confirmed" ("1" or "0") to each configuration row that
// shows its unline_email (the tenant's agents see it; others do not).
[[nodiscard]] utils::Error AddMailboxStates(utils::Rows& configs);

// The tenant's configuration `id` (its business_chat row); empty when there is
// none in that tenant.
Result<utils::Row> ChatConfigOf(const std::string& business_id, const std::string& id);

// Mails a fresh confirmation code to the configuration's unline_email, which
// voids any code sent before. Refusals: "邮箱不存在" (no address), "邮箱格式不正确"
// (anything but one plain address), "邮箱已确认", and "发送太频繁，请稍后再试"
// past mail_code_interval_s per address or mail_codes_per_ip_hour per client
// address. The code is stored before the mail leaves on the outbound pool
// (whose failure is only logged: the owner asks again).
[[nodiscard]] utils::Error RequestMailboxCode(const utils::Row& config, const std::string& ip);

// Confirms the configuration's unline_email with the code mailed to it: only
// the newest code, sent to the address the configuration has now, in the form
// it was issued in. "验证码不正确" otherwise; a code missed
// mail_code_max_wrong times is void.
[[nodiscard]] utils::Error ConfirmMailbox(const utils::Row& config, const std::string& code);

// Forgets the confirmation and any pending code of the tenant's configurations
// (one id or a comma-separated list): their address changed, or they are gone.
[[nodiscard]] utils::Error ResetMailbox(const std::string& business_id, const std::string& ids);

// The codes' form: 12 lower-case hexadecimal digits (48 bits: guessing is
// hopeless even without the limit on wrong guesses).
std::string NewMailboxCode();
bool IsMailboxCode(const std::string& code);

}  // namespace models::chatWindow
