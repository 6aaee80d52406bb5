#pragma once
// Mail that carries a code goes to an address the requester names, so it is
// rationed the same way whichever form asks for it (an agent's verification
// code, an offline mailbox's confirmation): one mail per address per interval
// and a bounded number per client address an hour. The address is counted
// case-blind, as mail servers deliver it. In memory; empty at every start.
#include <chrono>
#include <string>

#include "utils/rate_limit.h"

namespace clients {

class CodeMailLimit {
 public:
  // Limits below 1 count as 1.
  CodeMailLimit(std::chrono::seconds per_address_interval, size_t per_client_hour,
                utils::SlidingWindow::Clock clock = utils::SlidingWindow::DefaultClock());

  // Counts a mail to `address` asked for from `client_ip` when both have a
  // turn left; false (and nothing counted) when either is full.
  [[nodiscard]] bool Take(const std::string& address, const std::string& client_ip);
  // Gives the address its turn back when the mail it was taken for is not sent
  // after all (the client address keeps its count: it did ask).
  void GiveBack(const std::string& address);

 private:
  utils::SlidingWindow addresses_;
  utils::SlidingWindow clients_;
};

// The limit of the settings in force when it is first used
// (mail_code_interval_s, mail_codes_per_ip_hour).
CodeMailLimit& CodeMails();

}  // namespace clients
