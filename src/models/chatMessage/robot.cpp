#include "models/chatMessage/robot.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <memory>

#include "clients/http/http.h"
#include "models/businessUser/business_user.h"
#include "models/chatMessage/chat_message.h"
#include "models/chatMessage/tuling.h"
#include "models/chatRobot/answer.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/json.h"
#include "utils/settings.h"
#include "utils/sync.h"

namespace models::chatMessage {
namespace {

constexpr std::array<std::string_view, 7> kGreetings = {"你好",   "您好",  "在",  "在吗",
                                                        "在吗？", "在吗?", "人呢"};

// One visitor message the robot answers, shared by the tasks that answer it.
struct Turn {
  utils::Row visiter;
  utils::Row robot;
  utils::Row config;
  std::string message;
  std::string message_type;
  std::string client_id;
  std::string source_id;
  int64_t technique_id = 0;
  int64_t chat_id = 0;
};

// The chatbot's url result as a link. Only web addresses are linked, and the
// address is escaped: it comes from outside and lands in the visitor's page.
std::string UrlLink(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return "";
  return " <a style='float:right;align:right' target='_blank' href='" + utils::HtmlEscape(url) +
         "'>点击链接查看</a>";
}

// The record the robot's pushes carry in "clientid".
std::string RobotRecord(const Turn& t) {
  const std::string robot_id = utils::Field(t.robot, "id");
  return utils::JsonWrite(boost::json::object{
      {"id", robot_id},
      {"party_client_id", robot_id},
      {"business_technique_id", std::to_string(t.technique_id)},
      {"business_chat_id", std::to_string(t.chat_id)},
      {"nickname", utils::Field(t.robot, "nickname")},
      {"headimg", utils::Field(t.robot, "headimg")},
      {"user_type", "auto_robot"},
      {"visiter_id", utils::Field(t.visiter, "id")},
  });
}

// Asks the chatbot; "" whenever it cannot or does not answer. A call that was
// made has spent its account's call whatever came of it: the service may well
// have counted a call we saw time out.
std::string AskChatbot(const Turn& t, const std::string& cleaned) {
  const auto input = ChatbotInput(t.message_type, cleaned, t.message);
  const utils::Settings& settings = utils::GetSettings();
  if (!input || settings.chatbot_url.empty()) return "";
  auto account = TakeTulingAccount(utils::Date("Y-m-d"));
  if (account.error) SPDLOG_WARN("chatbot account not taken: {}", *account.error);
  if (!account.value) return "";
  const std::string response =
      utils::Http(settings.chatbot_url + kChatbotPath,
                  ChatbotBody(t.message_type, *input, account.value->keys, account.value->uid),
                  "json", {}, static_cast<int>(std::max<int64_t>(1, settings.chatbot_timeout_s)));
  if (auto err = SaveTulingResponse(account.value->id, response))
    SPDLOG_WARN("chatbot response not kept: {}", *err);
  std::string answer = ChatbotAnswer(t.message_type, response);
  // The visitor's words and the bot's reply are nobody's business in the
  // normal log.
  SPDLOG_DEBUG("chatbot answered: {}", answer);
  return answer;
}

// Steps that follow the answer: fallback, store, push, mirror. Runs on a side
// or an outbound thread (or a request worker that took its task on): with the
// side-work pool full, each step runs right here, as a task never waits for
// its own pool and the answer must not be lost.
void Deliver(const std::shared_ptr<const Turn>& t, std::string answer) {
  const bool found = !answer.empty();
  if (!found) answer = kFallbackAnswers[utils::Rand(0, std::size(kFallbackAnswers) - 1)];
  const std::string record = RobotRecord(*t);

  utils::Go("robot answer store", utils::WhenFull::kRunHere, [t, answer] {
    auto stored = AddMessage(utils::GetInt(utils::Field(t->robot, "id")),
                             utils::GetInt(utils::Field(t->visiter, "id")), 2, "text", answer,
                             t->source_id, t->client_id + "|" + utils::Field(t->robot, "id"),
                             t->technique_id, t->chat_id, &t->robot, &t->visiter);
    if (stored.error) SPDLOG_WARN("robot answer not stored: {}", *stored.error);
  });

  // Only the visitor's page offers the way to a person, and only when the
  // robot had nothing to say.
  std::string shown = answer;
  if (!found && utils::Field(t->config, "people_tips") == "1") shown += kPeopleLink;
  utils::Go("robot answer push", utils::WhenFull::kRunHere,
            [uid = hub::VisiterUid(utils::Field(t->visiter, "id")), shown, record] {
              hub::WsSendToUid(uid, {shown, "text", record});
            });

  utils::Go("robot answer mirror", utils::WhenFull::kRunHere,
            [business_id = utils::Field(t->robot, "business_id"), answer, record] {
              PushToOnlineAgents(business_id, {answer, "text", record});
            });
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

void PushToOnlineAgents(const std::string& business_id, const hub::Message& message) {
  for (const auto& agent : businessUser::GetCustomer(business_id, "id")) {
    // Sending to a uid without a live page does nothing.
    hub::WsSendToUid(hub::AgentUid(utils::Field(agent, "id")), message);
  }
}

void RobotSendMsg(const utils::Row& visiter, const utils::Row& robot, const utils::Row& config,
                  const std::string& message, const std::string& message_type,
                  const std::string& client_id, const std::string& source_id,
                  int64_t business_technique_id, int64_t business_chat_id) {
  auto t =
      std::make_shared<const Turn>(Turn{visiter, robot, config, message, message_type, client_id,
                                        source_id, business_technique_id, business_chat_id});
  // 1-3. Cleaning, greetings, files and voice.
  const std::string cleaned = CleanRobotMessage(message);
  std::string answer = FixedAnswer(cleaned, message_type);
  // The tenant's own entries come before any outside service; held in memory,
  // they are asked here, and through a search service on the outbound pool.
  const int64_t tenant = utils::GetInt(utils::Field(robot, "business_id"));
  const bool own_entries = answer.empty() && message_type == "text" && !cleaned.empty();
  const bool remote_entries = own_entries && chatRobot::AsksSearchService();
  if (own_entries && !remote_entries) {
    if (auto own = chatRobot::FindAnswer(tenant, cleaned)) answer = std::move(*own);
  }
  // 4. The search service and the chatbot may take their whole time-out: they
  // are waited for on the outbound pool, never on the side-work pool that
  // pushes everybody's messages.
  const bool chatbot = AsksChatbot(config, message_type);
  if (answer.empty() && (remote_entries || chatbot)) {
    auto ask = [t, cleaned, tenant, remote_entries, chatbot] {
      std::string reply;
      if (remote_entries) reply = chatRobot::FindAnswer(tenant, cleaned).value_or("");
      if (reply.empty() && chatbot) {
        try {
          reply = AskChatbot(*t, cleaned);
        } catch (const std::exception& e) {
          SPDLOG_WARN("chatbot call failed: {}", e.what());
        }
      }
      Deliver(t, std::move(reply));
    };
    if (utils::GoOutbound("robot answer", std::move(ask))) return;
  }
  // 5-9.
  Deliver(t, std::move(answer));
}

}  // namespace models::chatMessage
