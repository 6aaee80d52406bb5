// The robot's title matcher: tokens, and questions in Chinese and English
// against a handful of entries.
#include "models/chatRobot/title_index.h"

#include <gtest/gtest.h>

namespace {

using models::chatRobot::TitleIndex;
using models::chatRobot::TitleTokens;
using Tokens = std::vector<std::string>;

TEST(TitleTokens, CjkPairsLatinWordsAndSeparators) {
  EXPECT_EQ(TitleTokens("怎么申请退款"), (Tokens{"怎么", "么申", "申请", "请退", "退款"}));
  // A lone CJK character is a token; runs never pair across a word or a mark.
  EXPECT_EQ(TitleTokens("Hello世界 2024年！a"), (Tokens{"hello", "世界", "2024", "年", "a"}));
  EXPECT_EQ(TitleTokens("我的IPHONE12怎么"), (Tokens{"我的", "iphone12", "怎么"}));
  EXPECT_EQ(TitleTokens("ｉＰｈｏｎｅ　１２"), (Tokens{"iphone", "12"}));
  EXPECT_EQ(TitleTokens("Ça, c'est ÉTÉ"), (Tokens{"ça", "c", "est", "été"}));
  EXPECT_EQ(TitleTokens("，。！？ \t\n"), Tokens{});
  // Broken UTF-8 separates like a mark and is never part of a token.
  EXPECT_EQ(TitleTokens("ab\xff"
                        "cd\xe4\xbd"),
            (Tokens{"ab", "cd"}));
}

TitleIndex Sample() {
  TitleIndex index;
  index.Build({
      {1, {"怎么申请退款"}, "退款请在订单页点击申请退款。"},
      {2, {"营业时间"}, "每天 9:00-18:00。"},
      {3, {"How do I reset my password?"}, "Use the reset link on the login page."},
      {4, {"iPhone 保修"}, "整机保修一年。"},
      {5, {"运费", "邮费|快递费"}, "满 99 元包邮。"},
      {6, {"修改登录密码"}, "在设置页修改。"},
      {7, {"||"}, "only separators: never matched"},
  });
  return index;
}

TEST(TitleIndex, QuestionsFindTheirEntries) {
  const TitleIndex index = Sample();
  struct Case {
    const char* question;
    int64_t id;  // 0: nothing matches
  };
  const Case cases[] = {
      {"怎么申请退款", 1},                            // the title itself
      {"你好，请问怎么申请退款呢？我昨天下的单", 1},  // inside a longer sentence
      {"退款怎么申请", 1},                            // words in another order
      {"退款", 1},                                    // a short question inside a title
      {"营业时间", 2},
      {"请问你们每天的营业时间是几点到几点？", 2},
      {"how do i RESET my password", 3},  // case, no punctuation
      {"Password reset: how?", 3},
      {"我的IPHONE怎么保修？", 4},  // mixed scripts
      {"ｉＰｈｏｎｅ保修", 4},      // full-width letters
      {"运费多少", 5},              // first alternative
      {"快递费是多少钱", 5},        // alternative after "|"
      {"邮费", 5},
      {"登录密码怎么修改", 6},
      {"今天天气怎么样", 0},  // shares only a common pair
      {"What is the weather like today?", 0},
      {"我想申请发票", 0},
      {"", 0},
      {"？！。，", 0},
  };
  for (const Case& c : cases) {
    auto match = index.Best(c.question);
    if (c.id == 0) {
      EXPECT_FALSE(match) << c.question << " matched entry " << match->id;
      continue;
    }
    ASSERT_TRUE(match) << c.question;
    EXPECT_EQ(match->id, c.id) << c.question;
    EXPECT_GE(match->ratio, 0.5) << c.question;
    EXPECT_GT(match->score, 0) << c.question;
  }
  const auto refund = index.Best("怎么申请退款");
  EXPECT_EQ(refund->content, "退款请在订单页点击申请退款。");
  EXPECT_DOUBLE_EQ(refund->ratio, 1.0);
}

TEST(TitleIndex, TheCloserTitleWinsAmongMatches) {
  TitleIndex index;
  index.Build({
      {10, {"申请退款"}, "long"},
      {11, {"退款"}, "short"},
      {12, {"退款进度查询"}, "progress"},
  });
  // All three hold the question; the title that is nothing more wins.
  EXPECT_EQ(index.Best("退款")->id, 11);
  EXPECT_EQ(index.Best("我要申请退款")->id, 10);
  EXPECT_EQ(index.Best("帮我查询一下退款进度")->id, 12);
}

TEST(TitleIndex, ThresholdIsAnOption) {
  TitleIndex::Options strict;
  strict.threshold = 0.9;
  TitleIndex index(strict);
  index.Build({{1, {"修改登录密码"}, "x"}});
  EXPECT_TRUE(index.Best("修改登录密码"));
  EXPECT_FALSE(index.Best("登录密码怎么改"));  // most of the title, not all

  TitleIndex loose;
  loose.Build({{1, {"修改登录密码"}, "x"}});
  EXPECT_TRUE(loose.Best("登录密码怎么改"));
}

TEST(TitleIndex, EmptyAndRebuilt) {
  TitleIndex index;
  EXPECT_FALSE(index.Best("退款"));
  index.Build({});
  EXPECT_FALSE(index.Best("退款"));
  index.Build({{1, {"退款"}, "a"}});
  EXPECT_EQ(index.Best("退款")->id, 1);
  index.Build({{2, {"发票"}, "b"}});
  EXPECT_FALSE(index.Best("退款"));
  EXPECT_EQ(index.Best("发票")->id, 2);
  EXPECT_EQ(index.titles(), 1u);
}

}  // namespace
