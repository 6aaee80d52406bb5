// The one ration of code mails that both forms draw on.
#include "clients/http/code_mail_limit.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_clock.h"

namespace {

using clients::CodeMailLimit;
using std::chrono::seconds;

TEST(CodeMailLimit, OneMailPerAddressPerIntervalWhateverItsCase) {
  FakeClock c;
  CodeMailLimit limit(seconds(60), 20, c.fn());
  EXPECT_TRUE(limit.Take("Ann@Example.com", "10.0.0.1"));
  // Another form, another client, the same mailbox.
  EXPECT_FALSE(limit.Take("ann@example.com", "10.0.0.2"));
  c.now += seconds(61);
  EXPECT_TRUE(limit.Take("ann@example.com", "10.0.0.2"));
}

TEST(CodeMailLimit, AFullClientCostsTheAddressNothing) {
  FakeClock c;
  CodeMailLimit limit(seconds(60), 2, c.fn());
  EXPECT_TRUE(limit.Take("a@example.com", "10.0.0.1"));
  EXPECT_TRUE(limit.Take("b@example.com", "10.0.0.1"));
  EXPECT_FALSE(limit.Take("c@example.com", "10.0.0.1"));
  // c@ was not mailed: another client may ask for it at once.
  EXPECT_TRUE(limit.Take("c@example.com", "10.0.0.9"));
}

TEST(CodeMailLimit, AnAddressGivenBackMayBeMailedAgain) {
  FakeClock c;
  CodeMailLimit limit(seconds(60), 20, c.fn());
  EXPECT_TRUE(limit.Take("a@example.com", "10.0.0.1"));
  limit.GiveBack("A@example.com");
  EXPECT_TRUE(limit.Take("a@example.com", "10.0.0.1"));
}

}  // namespace
