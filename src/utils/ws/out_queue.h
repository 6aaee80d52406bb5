#pragma once
// A connection's outgoing frames, bounded by the hub (count and bytes). Not
// thread-safe: the session guards it with its own mutex.
#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include "utils/ws/frame.h"

namespace utils::ws {

// What waits on a connection, the frame being written included.
struct Backlog {
  size_t frames = 0;
  size_t bytes = 0;
};

struct OutFrame {
  std::shared_ptr<const std::string> payload;
  Opcode op = Opcode::kText;
};

// The frame on the wire (`Current`), then a pong if one is due, then the
// queued frames in order.
class OutQueue {
 public:
  // Appends a frame. `start` turns true when it went straight on the wire,
  // i.e. the writer was idle and has to be started.
  Backlog Push(OutFrame f, bool& start);
  // The answer to a ping. Only the latest ping needs one, so a pong that is
  // still waiting takes the new payload instead of a second place in line.
  Backlog Pong(std::shared_ptr<const std::string> payload, bool& start);
  const OutFrame& Current() const { return current_; }
  // The current frame is out: the next one goes on the wire. False when
  // nothing is left.
  bool Advance();
  // Drops every frame that is not yet on the wire.
  void DropWaiting();
  // Drops everything, the frame on the wire too.
  void Clear();
  Backlog Size() const;

 private:
  OutFrame current_;
  std::shared_ptr<const std::string> pong_;
  std::list<OutFrame> waiting_;  // a list: nothing allocated while idle
  size_t bytes_ = 0;
};

}  // namespace utils::ws
