// The agent's grouped knowledge view, and how an answer is read from the robot
// search service's `info`.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "models/chatRobot/answer.h"
#include "models/knowledge/knowledge.h"
#include "utils/json.h"

namespace {

using models::chatRobot::AnswerOf;
using models::knowledge::GroupByKind;

utils::Row Cate(const std::string& id, const std::string& type) {
  return {{"id", id}, {"type", type}, {"title", "分类" + id}};
}
utils::Row Entry(const std::string& id, const std::string& cate) {
  return {{"id", id}, {"business_knowledgecate_id", cate}};
}

TEST(GroupByKind, KindsInCategoryOrderEntriesInTheirOrder) {
  const utils::Rows cates{Cate("5", "2"), Cate("3", "1"), Cate("9", "1"), Cate("4", "0"),
                          Cate("7", "")};
  const utils::Rows entries{Entry("30", "3"), Entry("20", "5"), Entry("10", "3"), Entry("40", "4"),
                            Entry("50", "8")};
  const std::string got = utils::JsonWrite(GroupByKind(cates, entries));
  // Kind 3 has no category: null. Category 9 has no entry: lists null. The
  // entries of category 4 (no kind) and of an unknown category are left out.
  EXPECT_EQ(got, R"({"cate1":[{"id":"3","lists":[{"business_knowledgecate_id":"3","id":"30"},)"
                 R"({"business_knowledgecate_id":"3","id":"10"}],"title":"分类3","type":"1"},)"
                 R"({"id":"9","lists":null,"title":"分类9","type":"1"}],)"
                 R"("cate2":[{"id":"5","lists":[{"business_knowledgecate_id":"5","id":"20"}],)"
                 R"("title":"分类5","type":"2"}],"cate3":null})");
  EXPECT_EQ(utils::JsonWrite(GroupByKind({}, entries)),
            R"({"cate1":null,"cate2":null,"cate3":null})");
}

TEST(AnswerOf, TakesTheFirstTextOrContent) {
  struct Case {
    const char* info;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {R"("营业时间 9-18")", "营业时间 9-18"},
      {R"({"id":"3","title":"营业时间","content":"9-18"})", "9-18"},
      {R"([{"content":""},{"title":"x"},{"content":"第二条"},{"content":"第三条"}])", "第二条"},
      {R"(["", "文本"])", "文本"},
      {R"("")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(42)", std::nullopt},
      {R"({"content":7})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(AnswerOf(boost::json::parse(c.info)), c.answer) << c.info;
}

}  // namespace
