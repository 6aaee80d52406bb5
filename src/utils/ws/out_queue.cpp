/*
 * Keeps a connection's outgoing frames in three places (the frame being written, at most one
 * pending pong, and the waiting list) plus a byte total over all of them. Push and Pong report
 * whether the writer must be started, and Advance is called after each finished write to move the
 * next frame onto the wire, the pong first.
 */
#include "utils/ws/out_queue.h"

namespace utils::ws {

Backlog OutQueue::Push(OutFrame f, bool& start) {
  start = !current_.payload;
  bytes_ += f.payload->size();
  if (start)
    current_ = std::move(f);
  else
    waiting_.push_back(std::move(f));
  return Size();
}

Backlog OutQueue::Pong(std::shared_ptr<const std::string> payload, bool& start) {
  if (!current_.payload) return Push({std::move(payload), Opcode::kPong}, start);
  start = false;
  // The replaced pong's bytes leave the total, so two pings while busy count only the second
  // payload.
  if (pong_) bytes_ -= pong_->size();
  bytes_ += payload->size();
  pong_ = std::move(payload);
  return Size();
}

bool OutQueue::Advance() {
  if (current_.payload) bytes_ -= current_.payload->size();
  if (pong_) {
    current_ = {std::move(pong_), Opcode::kPong};
    pong_ = nullptr;
  } else if (!waiting_.empty()) {
    current_ = std::move(waiting_.front());
    waiting_.pop_front();
  } else {
    current_ = {};
  }
  return current_.payload != nullptr;
}

void OutQueue::DropWaiting() {
  waiting_.clear();
  pong_ = nullptr;
  bytes_ = current_.payload ? current_.payload->size() : 0;
}

void OutQueue::Clear() {
  DropWaiting();
  current_ = {};
  bytes_ = 0;
}

Backlog OutQueue::Size() const {
  return {(current_.payload ? 1u : 0u) + (pong_ ? 1u : 0u) + waiting_.size(), bytes_};
}

}  // namespace utils::ws
