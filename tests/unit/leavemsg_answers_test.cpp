#include <gtest/gtest.h>

#include "models/chatLeavemsg/chat_leavemsg.h"
#include "utils/func.h"
#include "utils/json.h"

namespace {

using models::chatLeavemsg::CollectAnswers;

// Template 12: a checkbox 6 with three choices, a text field 61 whose key
// shares the checkbox's prefix, and a checkbox 7 with an empty extra.
const utils::Rows kFields = {
    {{"id", "6"}, {"title", "多选"}, {"types", "checkbox"}, {"extra", "A|B|C"}},
    {{"id", "61"}, {"title", "文本"}, {"types", "text"}},
    {{"id", "7"}, {"title", "单项"}, {"types", "checkbox"}, {"extra", ""}},
};

struct Case {
  const char* content;
  const char* stored;  // the answers as JSON, or the refusal
};

class CollectAnswersTest : public testing::TestWithParam<Case> {};

TEST_P(CollectAnswersTest, MatchesKeysExactly) {
  const auto out = CollectAnswers(kFields, utils::JsonDecode(GetParam().content), "12");
  const std::string got =
      out.refusal.empty() ? utils::JsonWrite(utils::ToJson(utils::Value(out.list))) : out.refusal;
  EXPECT_EQ(got, GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, CollectAnswersTest,
    testing::Values(
        // Choice indexes are decimal texts below the number of choices; a
        // longer key of another field is not a choice of this one.
        Case{R"([{"key":"12_6_01","val":"x"},{"key":"12_6_2","val":"C"},
                 {"key":"12_61","val":"t"},{"key":"12_61_0","val":"y"},
                 {"key":"12_6","val":"z"},{"key":"12_7_0","val":"only"},
                 {"key":"12_7_1","val":"no"}])",
             R"([{"key":"多选","val":"C"},{"key":"文本","val":"t"},{"key":"单项","val":"only"}])"},
        // A null answer is no answer; a number where a text belongs is refused.
        Case{R"([{"key":"12_61","val":null},{"key":"12_6_0"}])",
             R"([{"key":"多选","val":""},{"key":"文本","val":""},{"key":"单项","val":""}])"},
        Case{R"([{"key":"12_6_0","val":true}])", "留言内容格式错误"},
        // Elements of other fields are not looked into.
        Case{R"([{"key":"12_99","val":[1]}])",
             R"([{"key":"多选","val":""},{"key":"文本","val":""},{"key":"单项","val":""}])"},
        Case{R"("text")", "留言内容格式错误"}, Case{"0", "留言内容不存在"},
        Case{"null", "留言内容不存在"}));

// The mail shows what the visitor typed as text: markup escaped, lines kept.
TEST(LeaveMailBody, EscapesWhatTheVisitorTyped) {
  const utils::List answers{
      utils::Map{{"key", "您的称呼"}, {"val", "<script>x</script>"}},
      utils::Map{{"key", "留言内容"}, {"val", "第一行\n<b>&</b>"}},
  };
  EXPECT_EQ(models::chatLeavemsg::MailBody(answers, "留言<i>", "2026-01-02 03:04:05"),
            "访客留言（留言&lt;i&gt;）<br><br>"
            "您的称呼：&lt;script&gt;x&lt;/script&gt;<br>"
            "留言内容：第一行<br>&lt;b&gt;&amp;&lt;/b&gt;<br>"
            "<br>留言时间：2026-01-02 03:04:05");
}

}  // namespace
