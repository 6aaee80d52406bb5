#pragma once
// The robot's side of a conversation: its answer to a visitor's message,
// composed off the request, stored and shown to both sides.
#include <string>

#include "hub/hub.h"
#include "models/rows.h"
#include "utils/value.h"

namespace chat {

// One visitor message the robot answers: the visitor's and the robot's rows
// as the message was stored with them, the window's configuration, the
// message and the visitor's connection.
struct RobotTurn {
  utils::Row visiter;
  utils::Row robot;
  utils::Row config;
  models::Message message;
  std::string client_id;
};

// The chatbot is asked on the outbound pool (bounded by `chatbot_timeout_s`,
// any failure falls back), and storing the answer, pushing it to the
// visitor's pages and mirroring it to the tenant's online agents are three
// tasks on the side-work pool. Every message gets an answer.
void RobotAnswers(const RobotTurn& turn);

// Sends message to uid business_<id> of every active human agent of the
// tenant that has a live page.
void PushToOnlineAgents(const std::string& business_id, const hub::Message& message);

}  // namespace chat
