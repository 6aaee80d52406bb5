#pragma once
// How many offline-message mails the visitors of a tenant may cause. The
// mailbox's holder agreed to receive them, but a visitor is anybody, and every
// message written while nobody is online would otherwise be one more mail.
// Counted in memory per tenant and per visitor over a sliding hour (see
// utils::SlidingWindow); the counts start empty at every start.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "utils/rate_limit.h"

namespace models::chatMessage {

class OfflineMailLimit {
 public:
  enum class Turn { kMail, kVisiterFull, kTenantFull };

  // Limits below 1 count as 1.
  OfflineMailLimit(int64_t per_tenant, int64_t per_visiter,
                   std::chrono::seconds window = std::chrono::hours(1),
                   utils::SlidingWindow::Clock clock = utils::SlidingWindow::DefaultClock());

  // One more mail of the visitor to the tenant's mailbox: kMail when both
  // have a turn left (and it is counted to both), else the limit that is full
  // and the mail is counted as dropped. The visitor is asked first: a visitor
  // past its own limit uses none of the tenant's turns.
  Turn Take(int64_t business_id, int64_t visiter_id);

  // Mails of the tenant dropped since the start.
  uint64_t Dropped(int64_t business_id);

 private:
  utils::SlidingWindow tenants_;
  utils::SlidingWindow visiters_;
  std::mutex mu_;
  std::unordered_map<int64_t, uint64_t> dropped_;
};

// The limit of the settings in force when it is first used
// (offline_mails_per_tenant_hour, offline_mails_per_visitor_hour).
OfflineMailLimit& OfflineMails();

}  // namespace models::chatMessage
