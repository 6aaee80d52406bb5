// The small pieces behind log-in and e-mail codes: the issued form of tokens,
// password hashes, the sliding-window limiter, paging and mail addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "models/businessUser/password.h"
#include "support/fake_clock.h"
#include "utils/common.h"
#include "utils/encrypt.h"
#include "utils/paging.h"
#include "utils/rate_limit.h"

namespace {

using std::chrono::seconds;

// Each parameter pairs a candidate token with whether IsRandomHex(token, 16) should accept it.
// Only the 32-digit lower-case text is accepted; every other case differs from it in length, case,
// padding or one character.
class IssuedToken : public ::testing::TestWithParam<std::pair<std::string, bool>> {};

TEST_P(IssuedToken, OnlyThirtyTwoLowerCaseHexDigits) {
  EXPECT_EQ(utils::IsRandomHex(GetParam().first, 16), GetParam().second) << GetParam().first;
}

// The case of 31 'a' plus a NUL still has a std::string length of 32. It is rejected only because
// the NUL byte is not a hex digit. The 'g' and trailing-space cases also keep 32 bytes and change
// only the last character.
INSTANTIATE_TEST_SUITE_P(
    Cases, IssuedToken,
    ::testing::Values(std::pair<std::string, bool>{"0123456789abcdef0123456789abcdef", true},
                      std::pair<std::string, bool>{"", false},
                      std::pair<std::string, bool>{" ", false},
                      std::pair<std::string, bool>{"   ", false},
                      std::pair<std::string, bool>{std::string(31, 'a'), false},
                      std::pair<std::string, bool>{std::string(33, 'a'), false},
                      std::pair<std::string, bool>{"0123456789ABCDEF0123456789ABCDEF", false},
                      std::pair<std::string, bool>{"0123456789abcdef0123456789abcde ", false},
                      std::pair<std::string, bool>{std::string(31, 'a') + '\0', false},
                      std::pair<std::string, bool>{"0123456789abcdef0123456789abcdeg", false}));

// Texts of different lengths are unequal even when one is a prefix of the other. So a trailing
// space, or a single space against the empty text, compares false.
TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(utils::ConstantTimeEqual("", ""));
  EXPECT_TRUE(utils::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(utils::ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(utils::ConstantTimeEqual("abc", "abc "));
  EXPECT_FALSE(utils::ConstantTimeEqual("", " "));
}

// HashPassword gives an Argon2id encoding of at most 128 characters, and two hashes of the same
// password differ. A bare MD5 hex digest still verifies but is flagged for rehash. The empty text,
// a plain word and a malformed Argon2id string are each checked against themselves, and none is
// accepted as a stored hash.
TEST(Password, Argon2idRoundTripAndLegacyMd5) {
  using models::businessUser::PasswordCheck;
  const std::string hash = models::businessUser::HashPassword("correct horse").value();
  EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
  EXPECT_LE(hash.size(), 128u);
  EXPECT_NE(hash, models::businessUser::HashPassword("correct horse").value());  // salted
  EXPECT_EQ(models::businessUser::VerifyPassword("correct horse", hash), PasswordCheck::kMatch);
  EXPECT_EQ(models::businessUser::VerifyPassword("correct horsf", hash), PasswordCheck::kMismatch);
  EXPECT_FALSE(models::businessUser::PasswordNeedsRehash(hash));

  const std::string md5 = utils::Md5("old-password");
  EXPECT_EQ(models::businessUser::VerifyPassword("old-password", md5), PasswordCheck::kMatch);
  EXPECT_EQ(models::businessUser::VerifyPassword("old-passwore", md5), PasswordCheck::kMismatch);
  EXPECT_TRUE(models::businessUser::PasswordNeedsRehash(md5));

  // Nothing else stored ever matches, not even the empty text.
  for (const std::string stored : {"", "old-password", "$argon2id$garbage"})
    EXPECT_EQ(models::businessUser::VerifyPassword(stored, stored), PasswordCheck::kMismatch)
        << stored;
}

// The limit is 3 events per 100 s, with events at t=0, 50 and 99. At t=159 the t=0 event has aged
// out, yet Full stays true. It clears only at t=199, a whole window after the event that filled
// the key. Key "b" is never affected.
TEST(SlidingWindow, FullAtTheLimitForOneWholeWindow) {
  FakeClock clock;
  utils::SlidingWindow w(3, seconds(100), clock.fn());
  w.Add("a");
  clock.now += seconds(50);
  w.Add("a");
  EXPECT_FALSE(w.Full("a"));
  clock.now += seconds(49);
  w.Add("a");  // the third within 100 s
  EXPECT_TRUE(w.Full("a"));
  EXPECT_FALSE(w.Full("b"));
  // The first event ages out, but the key stays full for 100 s from the third.
  clock.now += seconds(60);
  EXPECT_TRUE(w.Full("a"));
  clock.now += seconds(40);
  EXPECT_FALSE(w.Full("a"));
}

// An event exactly one window old no longer counts, so the window boundary is exclusive.
TEST(SlidingWindow, OldEventsAgeOut) {
  FakeClock clock;
  utils::SlidingWindow w(2, seconds(10), clock.fn());
  w.Add("a");
  clock.now += seconds(10);
  w.Add("a");  // the first is exactly one window old: gone
  EXPECT_FALSE(w.Full("a"));
}

// The limit is 1 per 60 s. The refused tries at t=0 and t=59 are not recorded, so at t=60 the one
// accepted event has aged out and the next try passes. Clear forgets the key's events at once.
TEST(SlidingWindow, TryAddCountsOnlyWhatItAllows) {
  FakeClock clock;
  utils::SlidingWindow w(1, seconds(60), clock.fn());
  EXPECT_TRUE(w.TryAdd("x@y.z"));
  EXPECT_FALSE(w.TryAdd("x@y.z"));
  clock.now += seconds(59);
  EXPECT_FALSE(w.TryAdd("x@y.z"));
  clock.now += seconds(1);
  EXPECT_TRUE(w.TryAdd("x@y.z"));
  w.Clear("x@y.z");
  EXPECT_TRUE(w.TryAdd("x@y.z"));
}

// Eight threads make 8000 tries against a limit of 100 per hour. Exactly 100 can succeed only if
// the check and the add happen as one step.
TEST(SlidingWindow, ConcurrentTryAddNeverPassesTheLimit) {
  utils::SlidingWindow w(100, seconds(3600));
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (w.TryAdd("k")) ++allowed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 100);
}

// Removing one of two events under a limit of 2 frees one slot. In the second window the key was
// already full from t=0, so removing the later event leaves it full. Removing from an unknown key
// changes nothing.
TEST(SlidingWindow, RemoveTakesBackOneEventAndTheFullnessItCaused) {
  FakeClock clock;
  utils::SlidingWindow w(2, seconds(100), clock.fn());
  EXPECT_TRUE(w.TryAdd("k"));
  EXPECT_TRUE(w.TryAdd("k"));  // full now
  w.Remove("k");
  EXPECT_FALSE(w.Full("k"));
  EXPECT_TRUE(w.TryAdd("k"));
  EXPECT_FALSE(w.TryAdd("k"));
  // Fullness reached before stays: taking back a later event does not lift it.
  utils::SlidingWindow once(1, seconds(100), clock.fn());
  once.Add("k");
  clock.now += seconds(10);
  once.Add("k");
  once.Remove("k");
  EXPECT_TRUE(once.Full("k"));
  once.Remove("nobody");
  EXPECT_FALSE(once.Full("nobody"));
}

// The wait after each failure, with a threshold of two failures, a 1000 s
// window and at most 16 s: none after the first, then 1, 2, 4, 8, 16, 16 s.
TEST(Backoff, DelayGrowsAfterTheFreeFailuresAndStaysBounded) {
  FakeClock clock;
  utils::Backoff b(2, seconds(1000), seconds(16), clock.fn());
  const std::vector<int64_t> want = {0, 1, 2, 4, 8, 16, 16};
  for (size_t i = 0; i < want.size(); ++i) {
    // Each TryTake before a failure finds the previous wait already elapsed, because the clock was
    // moved by it. So the wait returned after Fail depends only on the failure count.
    EXPECT_EQ(b.TryTake("name"), 0) << i;
    b.Fail("name");
    EXPECT_EQ(b.TryTake("name"), want[i]) << "after failure " << i + 1;
    clock.now += seconds(want[i]);
  }
  EXPECT_EQ(b.TryTake("other"), 0);
}

// With threshold 1, one failure sets a 1 s wait. The first TryTake after it returns 0 and reserves
// the next second, so a second try at once is told to wait 1 s.
TEST(Backoff, ATryTakesTheTurnSoTriesAtOnceWait) {
  FakeClock clock;
  utils::Backoff b(1, seconds(1000), seconds(60), clock.fn());
  b.Fail("name");
  clock.now += seconds(1);
  EXPECT_EQ(b.TryTake("name"), 0);  // goes ahead, and holds the turn for 1 s
  EXPECT_EQ(b.TryTake("name"), 1);
  clock.now += seconds(1);
  EXPECT_EQ(b.TryTake("name"), 0);
}

// Five failures at threshold 2 give an 8 s wait. At t=99 that wait is over but the count still
// stands, so the take reserves another 8 s. At t=199, one window after the latest failure, the
// count resets and one new failure is free again.
TEST(Backoff, FailuresAgeOutOneWindowAfterTheLatest) {
  FakeClock clock;
  utils::Backoff b(2, seconds(100), seconds(60), clock.fn());
  for (int i = 0; i < 5; ++i) b.Fail("name");
  clock.now += seconds(99);
  EXPECT_EQ(b.TryTake("name"), 0);  // the 8 s wait is over, the count is not
  EXPECT_EQ(b.TryTake("name"), 8);
  clock.now += seconds(100);
  EXPECT_EQ(b.TryTake("name"), 0);
  EXPECT_EQ(b.TryTake("name"), 0);  // counted afresh: nothing to wait for
  b.Fail("name");
  EXPECT_EQ(b.TryTake("name"), 0);
}

// Of 800 simultaneous tries after the wait ends, exactly one gets 0, so taking the turn must be
// atomic.
TEST(Backoff, ConcurrentTriesGetOneTurn) {
  FakeClock clock;
  utils::Backoff b(1, seconds(3600), seconds(60), clock.fn());
  b.Fail("name");
  clock.now += seconds(1);  // the first wait is over
  std::atomic<int> went{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        if (b.TryTake("name") == 0) ++went;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(went.load(), 1);
}

TEST(Paging, OutOfRangeNumbers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t page, limit, want_page, want_limit;
  };
  // Non-positive pages become 1 and non-positive limits fall back to 10. The largest int64 page
  // with limit 1 is kept as given.
  for (const Case& c : {Case{1, 10, 1, 10}, Case{3, 5, 3, 5}, Case{-3, 5, 1, 5}, Case{0, 0, 1, 10},
                        Case{2, -1, 2, 10}, Case{std::numeric_limits<int64_t>::min(), 10, 1, 10},
                        Case{kMax, 1, kMax, 1}}) {
    const utils::PageWindow p = utils::Paging(c.page, c.limit);
    EXPECT_EQ(p.page, c.want_page) << c.page << "," << c.limit;
    EXPECT_EQ(p.limit, c.want_limit) << c.page << "," << c.limit;
  }
  // A page past every row stays past every row: the offset neither wraps nor fails.
  for (int64_t limit : {int64_t{1}, int64_t{10}, int64_t{7}, kMax}) {
    // With a page near the int64 maximum, the offset stays at or above the maximum minus the
    // limit, and it never turns negative.
    const utils::PageWindow p = utils::Paging(kMax, limit);
    EXPECT_GE(p.page, 2) << limit;
    EXPECT_GE(p.offset(), kMax - limit) << limit;
    EXPECT_GE(p.offset(), 0);
  }
}

// Anything beyond one bare address is refused. That covers comma, semicolon or space lists, a CR
// LF that would start a Bcc header, surrounding whitespace and angle brackets.
TEST(IsMailAddress, OneAddressAndNothingElse) {
  EXPECT_TRUE(utils::IsMailAddress("someone@velinor.test"));
  EXPECT_TRUE(utils::IsMailAddress("a.b+c@mail.example.com"));
  for (const char* bad :
       {"", "not-an-email", "a@x.test;b@x.test", "a@x.test,b@x.test", "a@x.test b@x.test",
        "a@x.test\r\nBcc: c@x.test", "a@x.test\n", " a@x.test", "<a@x.test>", "a@x.test\t"})
    EXPECT_FALSE(utils::IsMailAddress(bad)) << bad;
}

}  // namespace
