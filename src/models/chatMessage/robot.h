#pragma once
// The robot's answers: what a visitor's message to a tenant's robot gets back
// (fixed texts, the tenant's own entries, the outside chatbot, fallbacks). How
// an answer is composed, stored and shown is the chat layer's (chat/robot.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/value.h"

namespace models::chatMessage {

inline constexpr const char* kGreetingAnswer = "您好，请问有什么可以帮助您的吗？";
inline constexpr const char* kFileAnswer = "您发的文件我还看不懂哦，换成文字给我说吧！";
inline constexpr const char* kAudioAnswer = "您发的语音我还听不懂哦，换成文字给我说吧！";
// What the chatbot says to input it cannot read, as the answer reads once its
// pieces are joined, and what a text message gets instead.
inline constexpr const char* kChatbotInputError = "请求参数缺失或格式错误!  ";
inline constexpr const char* kEmojiAnswer =
    "您的表情我看不懂！下次不要使用表情，只能用文字描述哦！";
inline constexpr const char* kFallbackAnswers[] = {
    "很抱歉，没有理解您的意思，请用简短的话描述您的问题。",
    "刚才走神了，您能再把问题具体描述一下么？",
    "不好意思，前两天偷了个懒，有些知识还没来的及学习，这个问题我暂时还答不上来。",
    "正在努力理解您的意思，您也可以再具体描述一下问题",
};
// Appended to a fallback on the visitor's page only; the chat window defines
// the function it calls.
inline constexpr const char* kPeopleLink =
    " <a href='#' onclick='nativeRobotToCustomer()'>人工客服</a>";
// The path of the chatbot's API under the `chatbot_url` address.
inline constexpr const char* kChatbotPath = "/openapi/api/v2";

// Does the visitor's text ask for a human agent? Only a message equal to one
// of the configuration's comma-separated people_words, and never when
// people_auto is "0".
bool IsPeopleWords(const utils::Row& config, const std::string& message);

// The message as the robot reads it: trimmed, without NUL bytes and line breaks.
std::string CleanRobotMessage(std::string_view message);
// The fixed answer to a greeting, a file or a voice message; "" for the rest.
std::string FixedAnswer(const std::string& cleaned, const std::string& message_type);

// Whether the chatbot may be asked: robot_chat 1 and a text or picture.
bool AsksChatbot(const utils::Row& config, const std::string& message_type);
// What the chatbot is asked about: the cleaned text of a "text", the text
// `url` member of an "image" message's JSON; nothing when there is none.
std::optional<std::string> ChatbotInput(const std::string& message_type, const std::string& cleaned,
                                        const std::string& message);
// The request body: JSON with reqType, perception.inputText.text,
// perception.inputImage.url and userInfo.apiKey/userId.
std::string ChatbotBody(const std::string& message_type, const std::string& input,
                        const std::string& api_key, const std::string& user_id);
// The answer in the chatbot's response: each result's text followed by two
// spaces, or a link around its url; results of another shape are passed
// over, and a response that is not such JSON answers "". A text message that
// the chatbot could not read gets kEmojiAnswer.
std::string ChatbotAnswer(const std::string& message_type, const std::string& response);

}  // namespace models::chatMessage
