#pragma once
// Ratings of a chat: the agent asks, the visitor's page answers with a score.
#include <cstdint>

#include "controllers/app_controller.h"

namespace controllers::chat {

class CommentController : public AppController {
 public:
  using AppController::AppController;

  // The agent asks the visitor to rate the chat; the prompt goes to the
  // visitor's pages. Answers the new request's id as message_id.
  void Pushcomment();
  // The visitor's score (1..5) for one request, once.
  void Comment();
};

}  // namespace controllers::chat
