// The bounded pools and the guards that keep a failure to the one task or
// connection it belongs to.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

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
  pool.Post([] { throw std::runtime_error("task failure"); });
  pool.Post([] { throw 7; });
  pool.Post([&done] { done.Done(); });
  EXPECT_TRUE(done.WaitFor(30s));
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
