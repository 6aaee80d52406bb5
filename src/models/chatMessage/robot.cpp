#include "models/chatMessage/robot.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>

#include "utils/common.h"
#include "utils/json.h"

namespace models::chatMessage {
namespace {

constexpr std::array<std::string_view, 7> kGreetings = {"你好",   "您好",  "在",  "在吗",
                                                        "在吗？", "在吗?", "人呢"};

// The chatbot's url result as a link. Only web addresses are linked, and the
// address is escaped: it comes from outside and lands in the visitor's page.
std::string UrlLink(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return "";
  return " <a style='float:right;align:right' target='_blank' href='" + utils::HtmlEscape(url) +
         "'>点击链接查看</a>";
}

}  // namespace

bool IsPeopleWords(const utils::Row& config, const std::string& message) {
  if (utils::Field(config, "people_auto") == "0") return false;
  const std::string words = utils::Field(config, "people_words");
  if (words.empty()) return false;
  const auto list = utils::Split(words, ',');
  return std::find(list.begin(), list.end(), message) != list.end();
}

std::string CleanRobotMessage(std::string_view message) {
  std::string out = utils::Trim(message);
  std::erase_if(out, [](char c) { return c == '\0' || c == '\n' || c == '\r'; });
  return out;
}

std::string FixedAnswer(const std::string& cleaned, const std::string& message_type) {
  if (std::find(kGreetings.begin(), kGreetings.end(), cleaned) != kGreetings.end())
    return kGreetingAnswer;
  if (message_type == "file") return kFileAnswer;
  if (message_type == "audio") return kAudioAnswer;
  return "";
}

bool AsksChatbot(const utils::Row& config, const std::string& message_type) {
  return utils::GetInt(utils::Field(config, "robot_chat")) == 1 &&
         (message_type == "text" || message_type == "image");
}

std::optional<std::string> ChatbotInput(const std::string& message_type, const std::string& cleaned,
                                        const std::string& message) {
  if (message_type == "text") return cleaned;
  if (message_type != "image") return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(message, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const boost::json::value* url = v.as_object().if_contains("url");
  if (!url || !url->is_string()) return std::nullopt;
  return std::string(url->as_string());
}

std::string ChatbotBody(const std::string& message_type, const std::string& input,
                        const std::string& api_key, const std::string& user_id) {
  const bool image = message_type == "image";
  boost::json::object perception{
      {"inputText",
       image ? boost::json::object{{"text", 0}} : boost::json::object{{"text", input}}},
      {"inputImage", boost::json::object{{"url", image ? input : std::string()}}},
  };
  return utils::JsonWrite(boost::json::object{
      {"reqType", image ? 1 : 0},
      {"perception", std::move(perception)},
      {"userInfo", boost::json::object{{"apiKey", api_key}, {"userId", user_id}}},
  });
}

std::string ChatbotAnswer(const std::string& message_type, const std::string& response) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(response, ec);
  if (ec || !v.is_object()) return "";
  const boost::json::value* results = v.as_object().if_contains("results");
  if (!results || !results->is_array()) return "";
  std::string answer;
  for (const boost::json::value& result : results->as_array()) {
    const boost::json::object* r = result.if_object();
    const boost::json::value* values = r ? r->if_contains("values") : nullptr;
    if (!values || !values->is_object()) continue;
    const boost::json::value* kind = r->if_contains("resultType");
    const bool is_url = kind && kind->is_string() && kind->as_string() == "url";
    const boost::json::value* piece = values->as_object().if_contains(is_url ? "url" : "text");
    if (!piece || !piece->is_string()) continue;
    const std::string_view text = piece->as_string();
    if (is_url)
      answer += UrlLink(text);
    else
      answer.append(text).append("  ");
  }
  if (answer == kChatbotInputError && message_type == "text") return kEmojiAnswer;
  return answer;
}

}  // namespace models::chatMessage
