// The bounded pools and the guards that keep a failure to the one task or
// connection it belongs to.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "chat/presence.h"
#include "utils/guard.h"
#include "utils/sync.h"
#include "web/server.h"

namespace {

using namespace std::chrono_literals;

// A gate the test opens; tasks parked on it hold their pool thread.
struct Gate {
  utils::WaitGroup wg;
  Gate() { wg.Add(); }
  void Open() { wg.Done(); }
  void Wait() { wg.WaitFor(30s); }
};

TEST(TaskPool, RefusesPastItsBoundInsteadOfGrowing) {
  auto gate = std::make_shared<Gate>();
  utils::TaskPool pool("test", 1, 2);
  utils::WaitGroup started;
  started.Add();
  ASSERT_TRUE(pool.TryPost([gate, &started] {
    started.Done();
    gate->Wait();
  }));
  ASSERT_TRUE(started.WaitFor(30s));  // the one thread is busy from here on
  EXPECT_TRUE(pool.TryPost([] {}));
  EXPECT_TRUE(pool.TryPost([] {}));
  EXPECT_FALSE(pool.TryPost([] {}));
  gate->Open();
}

TEST(TaskPool, ThrowingTaskLeavesTheThreadWorking) {
  utils::TaskPool pool("test", 1, 4);
  utils::WaitGroup done;
  done.Add();
  ASSERT_TRUE(pool.TryPost([] { throw std::runtime_error("task failure"); }));
  ASSERT_TRUE(pool.TryPost([] { throw 7; }));
  ASSERT_TRUE(pool.TryPost([&done] { done.Done(); }));
  EXPECT_TRUE(done.WaitFor(30s));
}

// Holds the one thread of a pool and fills its one place, so that every post
// from here on finds the pool full; Release lets both go.
struct FullPool {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  utils::WaitGroup drained;

  explicit FullPool(utils::TaskPool& pool) {
    utils::WaitGroup started;
    started.Add();
    drained.Add(2);
    EXPECT_TRUE(pool.TryPost([this, gate = gate, &started] {
      started.Done();
      gate->Wait();
      drained.Done();
    }));
    EXPECT_TRUE(started.WaitFor(30s));
    EXPECT_TRUE(pool.TryPost([this] { drained.Done(); }));
    EXPECT_FALSE(pool.TryPost([] {}));
  }
  void Release() {
    gate->Open();
    EXPECT_TRUE(drained.WaitFor(30s));
  }
};

TEST(TaskPool, FullPoolRunsHereOrDropsAndKeepsTheWaitGroupTrue) {
  utils::TaskPool pool("test", 1, 1);
  FullPool full(pool);
  auto wg = std::make_shared<utils::WaitGroup>();
  int ran = 0;
  EXPECT_TRUE(pool.Post(
      "kept", utils::WhenFull::kRunHere, [&ran] { ++ran; }, wg));
  EXPECT_EQ(ran, 1);  // here and now, on this thread
  EXPECT_TRUE(pool.Post(
      "throws", utils::WhenFull::kRunHere, [] { throw std::runtime_error("task failure"); }, wg));
  EXPECT_FALSE(pool.Post(
      "lost", utils::WhenFull::kDrop, [&ran] { ++ran; }, wg));
  EXPECT_FALSE(pool.Post("lost", utils::WhenFull::kDrop, [&ran] { ++ran; }));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(pool.Dropped(), 2u);
  // Run, thrown or dropped: nothing of it is left for an answer to wait for.
  EXPECT_EQ(wg->Pending(), 0);
  full.Release();
}

// Every way a side task posts to its own pool: the request's registered task,
// the tasks it starts (the robot's answer), theirs (its deliveries and the
// visitor-row copy), notices that may be dropped, the hub's side runner and a
// slow call handed to the outbound pool. One thread and one place: had any of
// them waited for a place, this would never end.
TEST(SideWork, TasksPostingFromThePoolNeverWaitForIt) {
  utils::ScopedSideWork side(1, 1);
  auto request = std::make_shared<utils::WaitGroup>();
  auto outbound = std::make_shared<utils::WaitGroup>();
  outbound->Add();
  std::atomic<int> deliveries{0};
  std::atomic<int> droppable{0};  // run, where they were not dropped

  auto deliver = [&deliveries] {
    for (const char* step : {"store", "push", "mirror"})
      utils::Go(utils::Pool::kSideWork, step, utils::WhenFull::kRunHere, [&deliveries] {
        ++deliveries;
        utils::Go(utils::Pool::kSideWork, "copy", utils::WhenFull::kRunHere,
                  [&deliveries] { ++deliveries; });
      });
  };
  utils::Go(
      utils::Pool::kSideWork, "question push", utils::WhenFull::kRunHere,
      [&, deliver] {
        for (int turn = 0; turn < 3; ++turn)
          utils::Go(
              utils::Pool::kSideWork, "robot answer", utils::WhenFull::kRunHere, [&, deliver] {
                deliver();
                utils::Go(utils::Pool::kSideWork, "statistics", utils::WhenFull::kDrop,
                          [&droppable] { ++droppable; });
                utils::Go(utils::Pool::kSideWork, "hub side task", utils::WhenFull::kDrop,
                          [&droppable] { ++droppable; });
                utils::Go(
                    utils::Pool::kSideWork, "unread", utils::WhenFull::kRunHere, [] {}, request);
              });
        utils::Go(utils::Pool::kOutbound, "robot answer", utils::WhenFull::kDrop,
                  [deliver, outbound] {
                    deliver();
                    outbound->Done();
                  });
      },
      request);
  ASSERT_TRUE(request->WaitFor(std::chrono::hours(1)));
  ASSERT_TRUE(outbound->WaitFor(std::chrono::hours(1)));
  // What was queued rather than run where it was posted drains too: a task
  // queued behind it all (not run here) ends last.
  utils::WaitGroup drained;
  drained.Add();
  while (!side.pool().TryPost([&drained] { drained.Done(); })) std::this_thread::yield();
  ASSERT_TRUE(drained.WaitFor(std::chrono::hours(1)));
  EXPECT_EQ(deliveries, 4 * 6);
  EXPECT_EQ(droppable + static_cast<int>(side.pool().Dropped()), 3 * 2);
}

// The hub's event task, like an I/O thread, never waits for a full pool: the
// departure notice it posts is dropped (were it run here, it would read the
// database, which is not there).
TEST(SideWork, HubSideWorkIsDroppedWhenThePoolIsFull) {
  utils::ScopedSideWork side(1, 1);
  FullPool full(side.pool());
  chat::Departed("1", "page", utils::WhenFull::kDrop);
  EXPECT_EQ(side.pool().Dropped(), 1u);
  full.Release();
}

TEST(AwaitOutbound, GivesTheResultOrNothing) {
  EXPECT_EQ(utils::AwaitOutbound<int>([] { return 42; }, 30s), 42);
  EXPECT_EQ(utils::AwaitOutbound<int>([]() -> int { throw std::runtime_error("down"); }, 30s),
            std::nullopt);
  // A call that outlasts the wait: the caller goes on without it, and the
  // call still runs to its end on the pool.
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<utils::WaitGroup>();
  finished->Add();
  EXPECT_EQ(utils::AwaitOutbound<int>(
                [gate, finished] {
                  gate->Wait();
                  finished->Done();
                  return 1;
                },
                1ms),
            std::nullopt);
  gate->Open();
  EXPECT_TRUE(finished->WaitFor(30s));
}

TEST(RunIo, ThrowingHandlerEndsOnlyItself) {
  boost::asio::io_context ioc;
  int ran = 0;
  boost::asio::post(ioc, [] { throw std::runtime_error("handler failure"); });
  boost::asio::post(ioc, [&ran] { ++ran; });
  boost::asio::post(ioc, [] { throw 1; });
  boost::asio::post(ioc, [&ran] { ++ran; });
  testing::internal::CaptureStdout();
  web::RunIo(ioc);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ran, 2);
  EXPECT_NE(out.find("I/O thread: handler failure"), std::string::npos) << out;
  EXPECT_NE(out.find("I/O thread: unknown failure"), std::string::npos) << out;
}

}  // namespace
