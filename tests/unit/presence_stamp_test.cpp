// The stamps that order a visitor's presence events: every write of `online`
// relies on a later event never getting a smaller stamp, from any thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "models/chatVisiter/chat_visiter.h"

using models::chatVisiter::PresenceStamp;

TEST(PresenceStamp, GrowsStrictlyAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::vector<uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&taken, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(PresenceStamp());
    });
  for (auto& t : threads) t.join();

  std::vector<uint64_t> all;
  for (const auto& mine : taken) {
    // Each thread sees its own events in order, though they come faster than
    // the clock's microseconds.
    EXPECT_TRUE(std::adjacent_find(mine.begin(), mine.end(), std::greater_equal<>()) == mine.end());
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end()) << "a stamp given twice";
  // An event after all of these, on another thread, is newer than each.
  EXPECT_GT(PresenceStamp(), all.back());
  // The database compares them through doubles at worst: exact below 2^53.
  EXPECT_LT(all.back(), uint64_t{1} << 53);
}
