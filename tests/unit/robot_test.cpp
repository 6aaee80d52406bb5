/*
 * Tests the robot's reply rules one helper at a time. Each helper takes a configuration row or a
 * message type along with the message. The rules cover whether a message asks for a person, which
 * fixed answers greetings, files and voice get, and when the chatbot is asked and with what input.
 * They also cover how the JSON request body is built and how the chatbot's JSON response becomes
 * the answer text.
 */
#include "models/chatMessage/robot.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

namespace {

namespace chatMessage = models::chatMessage;

// people_words is split on commas, and the whole message must equal one entry; a message that only
// contains an entry does not match.
TEST(RobotPeopleWords, WholeMessageEqualsAnEntry) {
  const utils::Row config{{"people_auto", "1"}, {"people_words", "人工,转人工"}};
  EXPECT_TRUE(chatMessage::IsPeopleWords(config, "人工"));
  EXPECT_TRUE(chatMessage::IsPeopleWords(config, "转人工"));
  EXPECT_FALSE(chatMessage::IsPeopleWords(config, "我要人工"));
  EXPECT_FALSE(chatMessage::IsPeopleWords(config, "人工 "));  // unchanged, not cleaned
  // Switched off, or nothing listed (an empty message matches no entry then).
  EXPECT_FALSE(
      chatMessage::IsPeopleWords({{"people_auto", "0"}, {"people_words", "人工"}}, "人工"));
  EXPECT_FALSE(chatMessage::IsPeopleWords({{"people_auto", "1"}, {"people_words", ""}}, ""));
  // A configuration without people_auto is not switched off.
  EXPECT_TRUE(chatMessage::IsPeopleWords({{"people_words", "人工"}}, "人工"));
}

TEST(RobotFixedAnswer, GreetingsFilesAndVoice) {
  struct Case {
    const char* message;
    const char* type;
    const char* answer;
  };
  // Both the full-width and the ASCII question mark match. Cleaning removes surrounding spaces and
  // line breaks, and a greeting outranks the message type. A doubled character breaks the match,
  // and video has no fixed answer.
  const Case cases[] = {
      {"在吗？", "text", chatMessage::kGreetingAnswer},
      {"在吗?", "text", chatMessage::kGreetingAnswer},
      {" 在吗 \r\n", "text", chatMessage::kGreetingAnswer},
      {"在\n吗", "text", chatMessage::kGreetingAnswer},  // line breaks go anywhere
      {"人呢", "image", chatMessage::kGreetingAnswer},   // a greeting first, whatever the type
      {"在吗吗", "text", ""},
      {"{\"url\":\"/a.doc\"}", "file", chatMessage::kFileAnswer},
      {"{\"url\":\"/a.mp3\"}", "audio", chatMessage::kAudioAnswer},
      {"{\"url\":\"/a.mp4\"}", "video", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chatMessage::FixedAnswer(chatMessage::CleanRobotMessage(c.message), c.type), c.answer)
        << c.message << " " << c.type;
  // The 7-byte input " a\0b\r\n " loses the NUL between a and b as well as the spaces and line
  // break at its ends.
  EXPECT_EQ(chatMessage::CleanRobotMessage(std::string(" a\0b\r\n ", 7)), "ab");
}

// Both robot_chat set to 1 and a text or image type are needed.
TEST(RobotChatbot, AskedOnlyForTextAndPicturesWhenAllowed) {
  EXPECT_TRUE(chatMessage::AsksChatbot({{"robot_chat", "1"}}, "text"));
  EXPECT_TRUE(chatMessage::AsksChatbot({{"robot_chat", "1"}}, "image"));
  EXPECT_FALSE(chatMessage::AsksChatbot({{"robot_chat", "1"}}, "video"));
  EXPECT_FALSE(chatMessage::AsksChatbot({{"robot_chat", "0"}}, "text"));

  // An image's input is the string url from its JSON. Non-JSON, a non-object, a numeric url or a
  // missing url give nullopt. For text, the cleaned second argument is used, not the raw message.
  EXPECT_EQ(chatMessage::ChatbotInput("image", "", R"({"url":"/u/a.png","name":"a"})"), "/u/a.png");
  for (const char* bad : {"not json", "[]", R"({"url":5})", R"({"name":"a"})"})
    EXPECT_EQ(chatMessage::ChatbotInput("image", "", bad), std::nullopt) << bad;
  EXPECT_EQ(chatMessage::ChatbotInput("text", "cleaned", " cleaned\n"), "cleaned");
}

// The visitor's words are a JSON string: quotes and braces cannot add members.
TEST(RobotChatbot, BodyIsJsonWithTheVisitorsTextAsOneString) {
  // The words try to close the string and add userInfo or reqType members in either quote style.
  // They must come back as one text value under reqType 0, with the key and user id kept verbatim.
  const std::string words = R"(a','userInfo': {'apiKey': 'x'}} "}, "reqType": 9)";
  const auto body = boost::json::parse(chatMessage::ChatbotBody("text", words, "k'1", "u\"2"));
  EXPECT_EQ(body, boost::json::parse(R"({"reqType":0,
      "perception":{"inputText":{"text":"a','userInfo': {'apiKey': 'x'}} \"}, \"reqType\": 9"},
                    "inputImage":{"url":""}},
      "userInfo":{"apiKey":"k'1","userId":"u\"2"}})"));
  // An image request has reqType 1, a numeric 0 as its text and the path as its image url.
  EXPECT_EQ(boost::json::parse(chatMessage::ChatbotBody("image", "/u/a.png", "k", "u")),
            boost::json::parse(R"({"reqType":1,
      "perception":{"inputText":{"text":0},"inputImage":{"url":"/u/a.png"}},
      "userInfo":{"apiKey":"k","userId":"u"}})"));
}

TEST(RobotChatbot, AnswerFromResults) {
  struct Case {
    const char* type;
    const char* response;
    std::string answer;
  };
  // A url result becomes a link whose href is HTML-escaped (& to &amp;, ' to &#39;), so the quote
  // cannot end the single-quoted attribute.
  const std::string link =
      " <a style='float:right;align:right' target='_blank' href='https://x.cn/?a=1&amp;b=&#39;'>"
      "点击链接查看</a>";
  const Case cases[] = {
      {"text", R"({"results":[{"resultType":"text","values":{"text":"好的"}}]})", "好的  "},
      {"text",
       R"({"results":[{"resultType":"url","values":{"url":"https://x.cn/?a=1&b='"}},
                      {"resultType":"text","values":{"text":"看"}}]})",
       link + "看  "},
      // The chatbot's "cannot read this": a text message gets the emoji answer.
      {"text", R"({"results":[{"resultType":"text","values":{"text":"请求参数缺失或格式错误!"}}]})",
       chatMessage::kEmojiAnswer},
      {"image",
       R"({"results":[{"resultType":"text","values":{"text":"请求参数缺失或格式错误!"}}]})",
       chatMessage::kChatbotInputError},
      // What cannot be read answers nothing, piece by piece.
      {"text", "", ""},
      {"text", "<html>busy</html>", ""},
      {"text", R"({"results":{"text":"x"}})", ""},
      {"text", R"({"intent":{"code":4003}})", ""},
      {"text",
       R"j({"results":[5,{"values":"x"},{"resultType":"text","values":{"text":7}},
                      {"resultType":"url","values":{"text":"no url"}},
                      {"resultType":"url","values":{"url":"javascript:alert(1)"}},
                      {"values":{"text":"留下"}}]})j",
       "留下  "},
  };
  // Every text answer ends with two spaces. In the last case, non-object entries, non-object
  // values, non-string text, url results without a url and a javascript: url are skipped, while an
  // entry with no resultType still gives its text.
  for (const auto& c : cases)
    EXPECT_EQ(chatMessage::ChatbotAnswer(c.type, c.response), c.answer) << c.response;
}

}  // namespace
