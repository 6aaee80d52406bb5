#include "chat/robot.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>
#include <memory>

#include "clients/http/http.h"
#include "models/businessUser/business_user.h"
#include "models/chatMessage/chat_message.h"
#include "models/chatMessage/robot.h"
#include "models/chatMessage/tuling.h"
#include "models/chatRobot/answer.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/json.h"
#include "utils/settings.h"
#include "utils/sync.h"

namespace chat {
namespace {

using namespace models::chatMessage;
namespace chatRobot = models::chatRobot;
namespace businessUser = models::businessUser;
using Turn = RobotTurn;

// The record the robot's pushes carry in "clientid".
std::string RobotRecord(const Turn& t) {
  const std::string robot_id = utils::Field(t.robot, "id");
  return utils::JsonWrite(boost::json::object{
      {"id", robot_id},
      {"party_client_id", robot_id},
      {"business_technique_id", std::to_string(t.message.technique_id)},
      {"business_chat_id", std::to_string(t.message.chat_id)},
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
  const auto input = ChatbotInput(t.message.type, cleaned, t.message.body);
  const utils::Settings& settings = utils::GetSettings();
  if (!input || settings.chatbot_url.empty()) return "";
  auto account = TakeTulingAccount(utils::Date("Y-m-d"));
  if (account.error) SPDLOG_WARN("chatbot account not taken: {}", *account.error);
  if (!account.value) return "";
  const std::string response =
      clients::Http(settings.chatbot_url + kChatbotPath,
                    ChatbotBody(t.message.type, *input, account.value->keys, account.value->uid),
                    "json", {}, static_cast<int>(std::max<int64_t>(1, settings.chatbot_timeout_s)));
  if (auto err = SaveTulingResponse(account.value->id, response))
    SPDLOG_WARN("chatbot response not kept: {}", *err);
  std::string answer = ChatbotAnswer(t.message.type, response);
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

  utils::Go(utils::Pool::kSideWork, "robot answer store", utils::WhenFull::kRunHere, [t, answer] {
    auto stored = AddMessage(
        utils::GetInt(utils::Field(t->robot, "id")), utils::GetInt(utils::Field(t->visiter, "id")),
        2, "text", answer, t->message.source_id, t->client_id + "|" + utils::Field(t->robot, "id"),
        t->message.technique_id, t->message.chat_id, &t->robot, &t->visiter);
    if (stored.error) SPDLOG_WARN("robot answer not stored: {}", *stored.error);
  });

  // Only the visitor's page offers the way to a person, and only when the
  // robot had nothing to say.
  std::string shown = answer;
  if (!found && utils::Field(t->config, "people_tips") == "1") shown += kPeopleLink;
  utils::Go(utils::Pool::kSideWork, "robot answer push", utils::WhenFull::kRunHere,
            [uid = hub::VisiterUid(utils::Field(t->visiter, "id")), shown, record] {
              hub::WsSendToUid(uid, {shown, "text", record});
            });

  utils::Go(utils::Pool::kSideWork, "robot answer mirror", utils::WhenFull::kRunHere,
            [business_id = utils::Field(t->robot, "business_id"), answer, record] {
              PushToOnlineAgents(business_id, {answer, "text", record});
            });
}

}  // namespace

void PushToOnlineAgents(const std::string& business_id, const hub::Message& message) {
  for (const auto& agent : businessUser::GetCustomer(business_id, "id")) {
    // Sending to a uid without a live page does nothing.
    hub::WsSendToUid(hub::AgentUid(utils::Field(agent, "id")), message);
  }
}

void RobotAnswers(const RobotTurn& turn) {
  auto t = std::make_shared<const Turn>(turn);
  const std::string& message = turn.message.body;
  const std::string& message_type = turn.message.type;
  const utils::Row& robot = turn.robot;
  const utils::Row& config = turn.config;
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
    if (utils::Go(utils::Pool::kOutbound, "robot answer", utils::WhenFull::kDrop, std::move(ask)))
      return;
  }
  // 5-9.
  Deliver(t, std::move(answer));
}

}  // namespace chat
