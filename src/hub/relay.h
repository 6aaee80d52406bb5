#pragma once
// What one process asks another to do with a page the other holds, as the
// text published on that process's channel. Pure: the engine publishes and
// applies, this only writes and reads the text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub {

struct Relay {
  // kOffline is no request but a notice to every process: the uid's last
  // page is gone, whatever a process remembered of it being online is stale.
  enum class Kind { kUid, kClient, kAll, kBind, kJoin, kLeave, kClose, kOffline };
  Kind kind = Kind::kClient;
  std::string to;                 // the uid (kUid, kOffline) or client id; empty for kAll
  std::string arg;                // the uid bound (kBind) or the group (kJoin, kLeave)
  std::string frame;              // the encoded hub message to deliver
  std::vector<std::string> skip;  // pages already reached (kUid) or excluded (kAll)

  friend bool operator==(const Relay&, const Relay&) = default;
};

std::string EncodeRelay(const Relay& r);
// nullopt for anything EncodeRelay cannot have written.
std::optional<Relay> DecodeRelay(std::string_view text);

}  // namespace hub
