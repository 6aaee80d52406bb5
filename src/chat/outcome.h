#pragma once
// What an operation of the conversation comes to: the code and the text the
// client is shown (the system's own words), the data of a success, and apart
// from them the cause the log gets. A database's or the system's own error
// text is a cause, never shown.
#include <boost/json/value.hpp>
#include <string>

#include "utils/value.h"

namespace chat {

// What a client is shown for a failure whose words are not its business.
inline constexpr const char* kBusy = "服务繁忙，请稍后再试";

struct Outcome {
  int code = 200;
  std::string shown;
  boost::json::value data = nullptr;
  std::string cause;  // for the log only; empty when the shown text says it all

  bool ok() const { return code == 200; }
  static Outcome Done(std::string shown, boost::json::value data = nullptr) {
    return {200, std::move(shown), std::move(data), {}};
  }
  static Outcome Refused(int code, std::string shown) {
    return {code, std::move(shown), nullptr, {}};
  }
  // A failure a lower layer reported: its own texts are shown as they are, a
  // database's text goes to the log and the client is shown kBusy.
  static Outcome Failed(const std::string& error, int code = 400);
};

}  // namespace chat
