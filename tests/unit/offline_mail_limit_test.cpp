// The hourly limits on offline-message mails: per visitor first, then per
// tenant, with the drops counted per tenant.
#include "models/chatMessage/offline_mail_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using models::chatMessage::OfflineMailLimit;
using Turn = OfflineMailLimit::Turn;
using std::chrono::seconds;

struct Step {
  int64_t at_s;  // seconds after the start
  int64_t tenant;
  int64_t visiter;
  Turn want;
};

// Tenant 1 may mail 3 an hour, each visitor 2.
TEST(OfflineMailLimit, VisitorThenTenantWithinTheHour) {
  std::chrono::steady_clock::time_point now{};
  OfflineMailLimit limit(3, 2, seconds(3600), [&now] { return now; });
  const std::vector<Step> steps = {
      {0, 1, 10, Turn::kMail},
      {1, 1, 10, Turn::kMail},
      {2, 1, 10, Turn::kVisiterFull},  // its own limit: no turn of the tenant's used
      {3, 1, 11, Turn::kMail},         // the tenant's third: full for an hour from here
      {4, 1, 12, Turn::kTenantFull},   // a fresh visitor, but the tenant is full
      {5, 2, 20, Turn::kMail},         // another tenant is counted apart
      {3602, 1, 13, Turn::kTenantFull},
      {3604, 1, 13, Turn::kMail},  // an hour after the tenant filled up
      {3605, 1, 10, Turn::kMail},
  };
  for (const Step& s : steps) {
    now = std::chrono::steady_clock::time_point{} + seconds(s.at_s);
    EXPECT_EQ(limit.Take(s.tenant, s.visiter), s.want)
        << "at " << s.at_s << " tenant " << s.tenant << " visitor " << s.visiter;
  }
  EXPECT_EQ(limit.Dropped(1), 3u);
  EXPECT_EQ(limit.Dropped(2), 0u);
}

TEST(OfflineMailLimit, LimitsBelowOneCountAsOne) {
  std::chrono::steady_clock::time_point now{};
  OfflineMailLimit limit(0, -5, seconds(3600), [&now] { return now; });
  EXPECT_EQ(limit.Take(1, 1), Turn::kMail);
  EXPECT_EQ(limit.Take(1, 1), Turn::kVisiterFull);
  EXPECT_EQ(limit.Take(1, 2), Turn::kTenantFull);
}

}  // namespace
