// The one ration of code mails that both forms draw on.
#include "clients/http/code_mail_limit.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using clients::CodeMailLimit;
using std::chrono::seconds;

struct Clock {
  std::chrono::steady_clock::time_point now{};
  utils::SlidingWindow::Clock fn() {
    return [this] { return now; };
  }
};

TEST(CodeMailLimit, OneMailPerAddressPerIntervalWhateverItsCase) {
  Clock c;
  CodeMailLimit limit(seconds(60), 20, c.fn());
  EXPECT_TRUE(limit.Take("Ann@Example.com", "10.0.0.1"));
  // Another form, another client, the same mailbox.
  EXPECT_FALSE(limit.Take("ann@example.com", "10.0.0.2"));
  c.now += seconds(61);
  EXPECT_TRUE(limit.Take("ann@example.com", "10.0.0.2"));
}

TEST(CodeMailLimit, AFullClientCostsTheAddressNothing) {
  Clock c;
  CodeMailLimit limit(seconds(60), 2, c.fn());
  EXPECT_TRUE(limit.Take("a@example.com", "10.0.0.1"));
  EXPECT_TRUE(limit.Take("b@example.com", "10.0.0.1"));
  EXPECT_FALSE(limit.Take("c@example.com", "10.0.0.1"));
  // c@ was not mailed: another client may ask for it at once.
  EXPECT_TRUE(limit.Take("c@example.com", "10.0.0.9"));
}

TEST(CodeMailLimit, AnAddressGivenBackMayBeMailedAgain) {
  Clock c;
  CodeMailLimit limit(seconds(60), 20, c.fn());
  EXPECT_TRUE(limit.Take("a@example.com", "10.0.0.1"));
  limit.GiveBack("A@example.com");
  EXPECT_TRUE(limit.Take("a@example.com", "10.0.0.1"));
}

}  // namespace
