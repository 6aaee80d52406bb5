/*
 * Gives each offline mail a turn from two sliding windows, the visitor's first and then the
 * tenant's, keyed by the ids as decimal strings. A refusal is tallied per tenant in dropped_,
 * which mu_ guards, and OfflineMails builds one shared instance from the settings on its first
 * call.
 */
#include "models/chatMessage/offline_mail_limit.h"

#include <algorithm>

#include "utils/settings.h"

namespace models::chatMessage {
namespace {

// A limit of -5 or 0 becomes 1, so the cast to size_t never sees a negative.
size_t AtLeastOne(int64_t n) {
  return static_cast<size_t>(std::max<int64_t>(1, n));
}

}  // namespace

OfflineMailLimit::OfflineMailLimit(int64_t per_tenant, int64_t per_visiter,
                                   std::chrono::seconds window, utils::SlidingWindow::Clock clock)
    : tenants_(AtLeastOne(per_tenant), window, clock),
      visiters_(AtLeastOne(per_visiter), window, clock) {}

OfflineMailLimit::Turn OfflineMailLimit::Take(int64_t business_id, int64_t visiter_id) {
  Turn turn = Turn::kMail;
  if (!visiters_.TryAdd(std::to_string(visiter_id)))
    turn = Turn::kVisiterFull;
  else if (!tenants_.TryAdd(std::to_string(business_id)))
    turn = Turn::kTenantFull;
  if (turn != Turn::kMail) {
    std::lock_guard lock(mu_);
    ++dropped_[business_id];
  }
  return turn;
}

uint64_t OfflineMailLimit::Dropped(int64_t business_id) {
  std::lock_guard lock(mu_);
  auto it = dropped_.find(business_id);
  return it == dropped_.end() ? 0 : it->second;
}

OfflineMailLimit& OfflineMails() {
  static OfflineMailLimit limit(utils::GetSettings().offline_mails_per_tenant_hour,
                                utils::GetSettings().offline_mails_per_visitor_hour);
  return limit;
}

}  // namespace models::chatMessage
