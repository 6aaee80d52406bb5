// The per-tenant robot indexes: built once, rebuilt after a change, bounded in
// count and age, one build per tenant however many readers ask at once.
#include "models/chatRobot/title_index_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using models::chatRobot::TitleIndex;
using models::chatRobot::TitleIndexCache;
using namespace std::chrono_literals;

struct Fixture {
  TitleIndexCache::Clock::time_point now{};
  std::atomic<int> loads{0};
  std::string answer = "一";
  TitleIndexCache cache;

  explicit Fixture(TitleIndexCache::Options options = {.max_tenants = 3, .max_age = 60s})
      : cache(options, [this] { return now; }) {}

  TitleIndexCache::Loader Loader() {
    return [this](int64_t tenant) -> std::optional<std::vector<TitleIndex::Entry>> {
      ++loads;
      return std::vector<TitleIndex::Entry>{{tenant, {"营业时间"}, answer}};
    };
  }
  std::string Answer(int64_t tenant) {
    auto index = cache.Get(tenant, Loader());
    auto match = index->Best("营业时间");
    return match ? match->content : "";
  }
};

TEST(TitleIndexCache, BuiltOnceRebuiltAfterForgetOrAge) {
  Fixture f;
  EXPECT_EQ(f.Answer(1), "一");
  f.answer = "二";
  EXPECT_EQ(f.Answer(1), "一");
  EXPECT_EQ(f.loads, 1);

  f.cache.Forget(1);
  f.cache.Forget(99);  // a tenant never asked for: nothing to drop
  EXPECT_EQ(f.Answer(1), "二");
  EXPECT_EQ(f.loads, 2);

  // A change made behind the server's back shows once the index has aged out.
  f.answer = "三";
  f.now += 59s;
  EXPECT_EQ(f.Answer(1), "二");
  f.now += 1s;
  EXPECT_EQ(f.Answer(1), "三");
  EXPECT_EQ(f.loads, 3);
}

TEST(TitleIndexCache, ABuildOverlappingAChangeIsNotKept) {
  Fixture f;
  // The change lands while the entries are being read: this reader still gets
  // what it built, but the next one reads again.
  auto racing = [&](int64_t tenant) -> std::optional<std::vector<TitleIndex::Entry>> {
    ++f.loads;
    f.cache.Forget(tenant);
    return std::vector<TitleIndex::Entry>{{1, {"营业时间"}, "旧"}};
  };
  EXPECT_EQ(f.cache.Get(1, racing)->Best("营业时间")->content, "旧");
  EXPECT_EQ(f.cache.size(), 0u);
  EXPECT_EQ(f.Answer(1), "一");
  EXPECT_EQ(f.loads, 2);
}

TEST(TitleIndexCache, AFailedLoadIsNotKept) {
  Fixture f;
  auto failing = [&](int64_t) -> std::optional<std::vector<TitleIndex::Entry>> {
    ++f.loads;
    return std::nullopt;
  };
  EXPECT_EQ(f.cache.Get(1, failing), nullptr);
  EXPECT_EQ(f.Answer(1), "一");
  EXPECT_EQ(f.loads, 2);
}

TEST(TitleIndexCache, KeepsAtMostMaxTenantsLeastRecentlyUsedFirst) {
  Fixture f;  // three tenants at most
  for (int64_t tenant : {1, 2, 3}) {
    f.Answer(tenant);
    f.now += 1s;
  }
  f.Answer(1);  // 2 is now the least recently used
  f.now += 1s;
  f.Answer(4);
  EXPECT_EQ(f.cache.size(), 3u);
  const int before = f.loads;
  for (int64_t kept : {1, 3, 4}) f.Answer(kept);
  EXPECT_EQ(f.loads, before);
  f.Answer(2);
  EXPECT_EQ(f.loads, before + 1);

  // Tenants nobody asks for go once they have aged out, at the next build.
  f.now += 60s;
  f.Answer(5);
  EXPECT_EQ(f.cache.size(), 1u);
}

TEST(TitleIndexCache, ConcurrentReadersShareOneBuild) {
  Fixture f({.max_tenants = 100, .max_age = 600s});
  auto slow = [&](int64_t tenant) {
    std::this_thread::sleep_for(20ms);
    return f.Loader()(tenant);
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] { EXPECT_TRUE(f.cache.Get(7, slow)->Best("营业时间")); });
  for (auto& t : readers) t.join();
  EXPECT_EQ(f.loads, 1);
}

TEST(TitleIndexCache, ReadersAndChangesInterleaved) {
  Fixture f({.max_tenants = 2, .max_age = 600s});
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) {
        if (f.cache.Get(1 + (i + n) % 4, f.Loader())->Best("营业时间")) ++answered;
        if (n % 50 == 0) f.cache.Forget(1);
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(answered, 8 * 200);
  EXPECT_LE(f.cache.size(), 2u);
}

}  // namespace
