#pragma once
// The chatbot accounts (chat_tuling rows) and their daily quota of calls.
#include <cstdint>
#include <optional>
#include <string>

#include "models/db/result.h"

namespace models::chatMessage {

struct TulingAccount {
  int64_t id = 0;
  std::string keys;  // sent as apiKey
  std::string uid;   // sent as userId
};

// Spends one call of the first account in use (status 1, ascending id) that
// has one left on `today` ("Y-m-d"): an account last used today needs
// lefttimes >= 1 and loses one; an account last used on another day starts
// the day with maxtimes and loses one at once. The choice and the spending
// are one statement, so concurrent callers never spend the same last call.
// Nothing when every account is spent (or none is in use).
Result<std::optional<TulingAccount>> TakeTulingAccount(const std::string& today);

// Keeps the raw text of the account's last answer.
[[nodiscard]] utils::Error SaveTulingResponse(int64_t id, const std::string& response);

}  // namespace models::chatMessage
