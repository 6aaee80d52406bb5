// The gate that bounds password hashing: never more holders than places,
// waiters let in in the order they came, a waiter past its bound refused.
#include "utils/fifo_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using utils::FifoGate;

// Long enough never to run out in a test; nothing here waits for it to pass.
constexpr auto kForever = 10min;

void WaitUntilWaiting(const FifoGate& gate, size_t n) {
  while (gate.Waiting() != n) std::this_thread::yield();
}

TEST(FifoGate, NeverMoreHoldersThanPlaces) {
  FifoGate gate(3);
  std::atomic<int> inside{0}, most{0}, entered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        FifoGate::Pass pass(gate, kForever);
        if (!pass) continue;
        ++entered;
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(entered.load(), 24 * 50);
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
  // Every place came back.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(gate.Enter(0ms));
  EXPECT_FALSE(gate.Enter(0ms));
}

TEST(FifoGate, WaitersEnterInTheOrderTheyCame) {
  FifoGate gate(1);
  ASSERT_TRUE(gate.Enter(0ms));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ASSERT_TRUE(gate.Enter(kForever));
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      gate.Leave();
    });
    WaitUntilWaiting(gate, static_cast<size_t>(i + 1));
  }
  // A newcomer does not overtake the line even when asking for no wait.
  EXPECT_FALSE(gate.Enter(0ms));
  gate.Leave();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(gate.Waiting(), 0u);
}

TEST(FifoGate, AWaiterPastItsBoundIsRefusedAndTheLineGoesOn) {
  FifoGate gate(1);
  ASSERT_TRUE(gate.Enter(0ms));
  EXPECT_FALSE(gate.Enter(0ms));  // full: refused at once

  std::vector<int> order;
  std::mutex mu;
  auto patient = [&](int id) {
    return std::thread([&, id] {
      ASSERT_TRUE(gate.Enter(kForever));
      {
        std::lock_guard lock(mu);
        order.push_back(id);
      }
      gate.Leave();
    });
  };
  std::thread first = patient(1);
  WaitUntilWaiting(gate, 1);
  // The holder never leaves while this one waits, so its bound must run out.
  bool hasty = true;
  std::thread([&] { hasty = gate.Enter(1ms); }).join();
  EXPECT_FALSE(hasty);
  EXPECT_EQ(gate.Waiting(), 1u);
  std::thread third = patient(3);
  WaitUntilWaiting(gate, 2);

  gate.Leave();
  first.join();
  third.join();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // The refused waiter took no place with it.
  EXPECT_TRUE(gate.Enter(0ms));
}

}  // namespace
