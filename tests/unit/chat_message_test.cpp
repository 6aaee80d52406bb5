/*
 * Tests the message model's pure helpers with table-driven cases. These cover whether a page's
 * domain may embed the chat, how the visitor's copy of text is cut at a byte limit without
 * splitting UTF-8 characters, and the two-minute retract window. They also cover how mail bodies
 * escape text and keep or drop links by message type.
 */
#include "models/chatMessage/chat_message.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/date.h"
#include "utils/utf8.h"

namespace {

using models::chatMessage::CanRetract;
using models::chatMessage::DomainAllowed;
using models::chatMessage::EmailBody;
using models::chatMessage::VisiterCopy;

// error holds the exact text DomainAllowed must return.
struct DomainCase {
  const char* refer;
  const char* check_domain;
  const char* error;  // nullptr: allowed
};

class DomainTest : public testing::TestWithParam<DomainCase> {};

TEST_P(DomainTest, Rule) {
  const auto& c = GetParam();
  // The third argument is the manager address. A refer equal to it passes whatever the check list
  // holds.
  auto err = DomainAllowed(c.refer, c.check_domain, "manage.example.com/manager");
  if (c.error)
    EXPECT_EQ(err.value_or("(allowed)"), c.error);
  else
    EXPECT_FALSE(err) << *err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DomainTest,
    testing::Values(DomainCase{"anything", "no", nullptr},
                    DomainCase{"manage.example.com/manager", "shop.cn", nullptr},
                    DomainCase{"www.shop.cn", "", "域名格式错误，请联系客服"},
                    DomainCase{"www.shop.cn", "shop.cn", nullptr},
                    DomainCase{"a.b.shop.cn", "other.com,x.shop.cn", nullptr},
                    DomainCase{"www.shop.cn", "shop.com,other.cn", "部署域名与实名认证域名不一致"},
                    DomainCase{"www.Shop.cn", "shop.cn", "部署域名与实名认证域名不一致"},
                    DomainCase{"localhost", "shop.cn", "域名格式错误，请联系客服"},
                    // The entries are tried in order: a bad one before a match fails...
                    DomainCase{"www.shop.cn", "broken,shop.cn", "域名格式错误，请联系客服"},
                    // ...and one after a match is never looked at.
                    DomainCase{"www.shop.cn", "shop.cn,broken", nullptr}));

// The limit is 201 bytes, and pure ASCII is simply cut there.
TEST(VisiterCopy, CutsLongTextAtWholeCharacters) {
  const std::string ascii(300, 'a');
  EXPECT_EQ(VisiterCopy("text", ascii), std::string(201, 'a'));
  // 67 three-byte characters are 201 bytes: kept whole.
  std::string han;
  for (int i = 0; i < 100; ++i) han += "汉";
  EXPECT_EQ(VisiterCopy("text", han), han.substr(0, 201));
  // One byte more in front: the 67th character would end at byte 202.
  const std::string shifted = "a" + han;
  const std::string cut = VisiterCopy("text", shifted);
  // "a" plus 66 whole characters makes 199 bytes, and the cut text must still be valid UTF-8.
  EXPECT_EQ(cut, shifted.substr(0, 199));
  EXPECT_EQ(utils::utf8::Valid(cut), cut);
  // A four-byte character straddling the limit goes as a whole.
  const std::string emoji = std::string(199, 'b') + "😀" + "tail";
  // 199 ASCII bytes plus a four-byte emoji would need 203 bytes, so the emoji and everything after
  // it are dropped.
  EXPECT_EQ(VisiterCopy("text", emoji), std::string(199, 'b'));
}

TEST(VisiterCopy, LeavesShortTextAndOtherTypes) {
  const std::string exact(201, 'x');
  EXPECT_EQ(VisiterCopy("text", exact), exact);
  const std::string body = "{\"url\":\"" + std::string(300, 'u') + "\"}";
  // Only text is cut, so a 300-character image body is kept whole.
  EXPECT_EQ(VisiterCopy("image", body), body);
}

// Retracting is allowed until 120 seconds after the send time, inclusive. An unparsable send time
// never allows it.
TEST(CanRetract, UpToTwoMinutesInclusive) {
  const std::string sent = "2024-05-06 10:00:00";
  const int64_t at = utils::DateToTime(sent);
  EXPECT_TRUE(CanRetract(sent, at));
  EXPECT_TRUE(CanRetract(sent, at + 120));
  EXPECT_FALSE(CanRetract(sent, at + 121));
  EXPECT_FALSE(CanRetract("not a date", at));
}

// Every expected body ends with this footer: the send time, the mobile login link and the download
// site.
const char* kTail =
    "<br><br><br><br>发送时间：2024-05-06 10:00:00<br><br>您可点击【<a "
    "href='http://m.example/mobile'>http://m.example/mobile</a>】进行登录回复，"
    "无法打开请手动复制在浏览器打开或者到官网 https://dl.example 下载客服APP";

struct MailCase {
  const char* type;
  const char* message;
  const char* lead;
};

class MailBodyTest : public testing::TestWithParam<MailCase> {};

TEST_P(MailBodyTest, Lead) {
  const auto& c = GetParam();
  EXPECT_EQ(EmailBody(c.type, c.message, "2024-05-06 10:00:00", "http://m.example/mobile",
                      "https://dl.example"),
            std::string(c.lead) + kTail);
}

// Text is HTML-escaped, and audio gets no lead. In these cases a link is kept, escaped, for http
// or https in either letter case and for paths starting with a single slash. javascript:,
// protocol-relative and data: links are dropped, leaving the label or, for video, the escaped
// name. A non-string url or invalid JSON leaves only the label.
INSTANTIATE_TEST_SUITE_P(
    Cases, MailBodyTest,
    testing::Values(
        MailCase{"text", "hello", "hello"},
        MailCase{"text", "<script>alert('x')</script> & co",
                 "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; co"},
        MailCase{"audio", "{\"url\":\"/a.mp3\"}", ""},
        MailCase{"image", "{\"url\":\"https://cdn.example/p.png\"}",
                 "图片消息<br><a href='https://cdn.example/p.png'><img "
                 "src='https://cdn.example/p.png'></a>"},
        MailCase{"image", "{\"url\":\"/static/uploadfile/p.png?a=1&b='2'\"}",
                 "图片消息<br><a href='/static/uploadfile/p.png?a=1&amp;b=&#39;2&#39;'><img "
                 "src='/static/uploadfile/p.png?a=1&amp;b=&#39;2&#39;'></a>"},
        MailCase{"image", "{\"url\":\"javascript:alert(1)\"}", "图片消息<br>"},
        MailCase{"image", "{\"url\":\"//evil.example/p.png\"}", "图片消息<br>"},
        MailCase{"file", "{\"url\":\"HTTP://files.example/a.pdf\",\"name\":\"<b>a</b>.pdf\"}",
                 "文件消息<br><a href='HTTP://files.example/a.pdf'>&lt;b&gt;a&lt;/b&gt;.pdf</a>"},
        MailCase{"video", "{\"url\":\"data:text/html,x\",\"name\":\"v.mp4\"}", "文件消息<br>v.mp4"},
        MailCase{"file", "{\"url\":7}", "文件消息<br>"},
        MailCase{"image", "not json", "图片消息<br>"}));

}  // namespace
