#pragma once
// The rows a conversation reads on every message, typed: parsed once from
// their string maps, with the conversions and defaults in one place. The maps
// stay at the edges, where a route answers rows as they are.
#include <cstdint>
#include <string>

#include "utils/value.h"

namespace models {

// A business_user row: an agent, or a robot account (user_type 3).
struct Agent {
  int64_t id = 0;  // 0: no such agent
  int64_t business_id = 0;
  std::string nickname;
  std::string headimg;
  // "1" taking visitors, "0" switched off; empty when never set, which counts
  // as reachable for a visitor's message but not for the agent's own.
  std::string online;
  int64_t user_type = 0;
  bool device_push = false;
  std::string device_id;

  bool IsRobotOf(int64_t tenant) const {
    return user_type == 3 && tenant != 0 && business_id == tenant;
  }
  static Agent From(const utils::Row& row);
};

// A visitor's profile (chat_visiter columns every message needs).
struct Visiter {
  int64_t id = 0;  // 0: no such visitor
  int64_t business_id = 0;
  std::string nickname;
  std::string headimg;

  static Visiter From(const utils::Row& row);
};

// A chat-window configuration (business_chat row).
struct ChatConfig {
  int64_t id = 0;  // 0: none
  int64_t business_id = 0;
  int64_t unline_type = 0;  // 4: offline e-mail mode
  std::string customer_distribute;
  int64_t robot = 0;

  static ChatConfig From(const utils::Row& row);
};

// One chat message as a sender hands it over.
struct Message {
  std::string type = "text";  // message_type
  std::string body;           // message
  std::string source_id = "1";
  int64_t technique_id = 0;  // business_technique_id
  int64_t chat_id = 0;       // business_chat_id
  std::string client_msg_id;
};

}  // namespace models
