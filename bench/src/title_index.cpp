// CPU time of one robot title lookup on a tenant with a few hundred entries:
// synthetic Chinese and English titles, questions that match one title inside
// a sentence and questions that match none. Also the robot's whole lookup as
// a question takes it (the tenant's index found among many kept ones, then
// matched), and the rebuild that follows a change of the tenant's entries.
#include "models/chatRobot/title_index.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "models/chatRobot/title_index_cache.h"

namespace {

// Common characters, so titles share pairs as real FAQ titles do.
const std::vector<std::string> kHan = {
    "怎", "么", "如", "何", "申", "请", "退", "款", "订", "单", "发", "货", "物", "流", "快",
    "递", "修", "改", "密", "码", "登", "录", "账", "户", "会", "员", "积", "分", "优", "惠",
    "券", "价", "格", "保", "修", "售", "后", "客", "服", "时", "间", "地", "址", "支", "付"};
const std::vector<std::string> kWords = {"iphone", "vip", "app", "wifi", "email", "pdf", "api"};

std::string Title(std::mt19937& rng) {
  std::string t;
  const int chars = 3 + static_cast<int>(rng() % 8);
  for (int i = 0; i < chars; ++i) t += kHan[rng() % kHan.size()];
  if (rng() % 4 == 0) t += " " + kWords[rng() % kWords.size()];
  return t;
}

void BM_TitleLookup(benchmark::State& state, bool matching) {
  std::mt19937 rng(42);
  std::vector<models::chatRobot::TitleIndex::Entry> entries;
  std::vector<std::string> titles;
  for (int i = 0; i < state.range(0); ++i) {
    titles.push_back(Title(rng));
    entries.push_back({i + 1, {titles.back()}, "answer " + std::to_string(i)});
  }
  models::chatRobot::TitleIndex index;
  index.Build(std::move(entries));
  std::vector<std::string> questions;
  for (int i = 0; i < 64; ++i) {
    questions.push_back(matching ? "你好，请问" + titles[rng() % titles.size()] + "？谢谢"
                                 : "今天的天气真不错，我们去公园走走吧，晚上吃什么");
  }
  size_t i = 0, found = 0;
  for (auto _ : state) {
    auto match = index.Best(questions[i++ % questions.size()]);
    found += match.has_value();
    benchmark::DoNotOptimize(match);
  }
  state.counters["matched"] =
      benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));
}

std::vector<models::chatRobot::TitleIndex::Entry> Entries(
    std::mt19937& rng, int64_t count, std::vector<std::string>* titles = nullptr) {
  std::vector<models::chatRobot::TitleIndex::Entry> entries;
  for (int64_t i = 0; i < count; ++i) {
    std::string title = Title(rng);
    if (titles) titles->push_back(title);
    entries.push_back({i + 1, {std::move(title)}, "answer " + std::to_string(i)});
  }
  return entries;
}

// range(1) tenants kept, each with range(0) entries; questions to tenants in turn.
void BM_CachedLookup(benchmark::State& state) {
  const int64_t kTenants = state.range(1);
  std::mt19937 rng(7);
  std::vector<std::string> titles;
  const auto entries = Entries(rng, state.range(0), &titles);
  models::chatRobot::TitleIndexCache cache(
      {.max_tenants = static_cast<size_t>(kTenants), .max_age = std::chrono::hours(1)});
  auto load = [&](int64_t) { return std::optional(entries); };
  for (int64_t t = 1; t <= kTenants; ++t) cache.Get(t, load);
  std::vector<std::string> questions;
  for (int i = 0; i < 64; ++i) questions.push_back("请问" + titles[rng() % titles.size()] + "？");
  size_t i = 0, found = 0;
  for (auto _ : state) {
    auto index = cache.Get(1 + static_cast<int64_t>(i % kTenants), load);
    auto match = index->Best(questions[i++ % questions.size()]);
    found += match.has_value();
    benchmark::DoNotOptimize(match);
  }
  state.counters["matched"] =
      benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));
}

// The build after a change (the entries already read).
void BM_Rebuild(benchmark::State& state) {
  std::mt19937 rng(9);
  const auto entries = Entries(rng, state.range(0));
  for (auto _ : state) {
    models::chatRobot::TitleIndex index;
    index.Build(entries);
    benchmark::DoNotOptimize(index);
  }
}

}  // namespace

BENCHMARK(BM_CachedLookup)->Args({300, 1})->Args({300, 1000});
BENCHMARK(BM_Rebuild)->Arg(300)->Arg(2000);
BENCHMARK_CAPTURE(BM_TitleLookup, matching, true)->Arg(100)->Arg(500)->Arg(2000);
BENCHMARK_CAPTURE(BM_TitleLookup, unrelated, false)->Arg(100)->Arg(500)->Arg(2000);
BENCHMARK_MAIN();
