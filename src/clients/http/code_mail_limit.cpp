/*
 * Rations code mails with two sliding windows. One holds a single slot per lower-cased address for
 * each interval, and the other holds a bounded count per client address each hour. Take claims the
 * address slot first, then the client slot, and gives the address slot back if the client is full.
 */
#include "clients/http/code_mail_limit.h"

#include <algorithm>
#include <cstdint>

#include "utils/common.h"
#include "utils/settings.h"

namespace clients {

CodeMailLimit::CodeMailLimit(std::chrono::seconds per_address_interval, size_t per_client_hour,
                             utils::SlidingWindow::Clock clock)
    : addresses_(1, per_address_interval, clock),
      clients_(per_client_hour, std::chrono::hours(1), clock) {}

bool CodeMailLimit::Take(const std::string& address, const std::string& client_ip) {
  const std::string key = utils::Lower(address);
  if (!addresses_.TryAdd(key)) return false;
  if (!clients_.TryAdd(client_ip)) {
    // Nothing is sent, so the address keeps its turn.
    addresses_.Clear(key);
    return false;
  }
  return true;
}

void CodeMailLimit::GiveBack(const std::string& address) {
  addresses_.Clear(utils::Lower(address));
}

CodeMailLimit& CodeMails() {
  const auto& s = utils::GetSettings();
  // Being static, the settings are read on the first call only; a limit of 0 or less becomes 1.
  static CodeMailLimit limit(std::chrono::seconds(s.mail_code_interval_s),
                             static_cast<size_t>(std::max<int64_t>(1, s.mail_codes_per_ip_hour)));
  return limit;
}

}  // namespace clients
