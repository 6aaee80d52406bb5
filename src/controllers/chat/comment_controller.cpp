#include "controllers/chat/comment_controller.h"

#include <boost/json.hpp>

#include "chat/conversation.h"
#include "models/chatComment/chat_comment.h"
#include "utils/common.h"
#include "utils/json.h"
#include "utils/sync.h"

namespace controllers::chat {
namespace {

namespace chatComment = models::chatComment;

constexpr const char* kNoPair = "client_id和party_client_id不能为空";

}  // namespace

void CommentController::Pushcomment() {
  // The agent, admitted by its token before anything else.
  Answer(::chat::AskRating({.agent_id = caller_.agent_id,
                            .business_id = utils::GetInt(caller_.business_id),
                            .client_id = GetString("client_id"),
                            .party_client_id = GetString("party_client_id"),
                            .visiter_id = GetInt("visiter_id")},
                           ctx_.sidework));
}

void CommentController::Comment() {
  // The visitor, admitted by its key.
  const int64_t visiter_id = caller_.visiter_id;

  // 1-3. Fields.
  const std::string client_id = GetString("client_id");
  const std::string party_client_id = GetString("party_client_id");
  const int64_t comment_id = GetInt("comment_id");
  const int64_t score = GetInt("score");
  if (utils::Empty(client_id) || utils::Empty(party_client_id)) Outjson(400, kNoPair);
  if (comment_id == 0) Outjson(400, "comment_id或visiter_idD不能为空");
  if (score < 1 || score > 5) Outjson(400, "score错误");

  // 4-5. The open request of this visitor in this chat, answered once: of two
  // answers at the same time only the one that changed the row counts.
  const std::string pair = client_id + "|" + party_client_id;
  if (!chatComment::IsOpen(comment_id, visiter_id, pair)) Outjson(400, "您已经评论过了");
  auto updated = chatComment::UpdateComment(comment_id, {{"score", std::to_string(score)}});
  if (updated.error) Outjson(400, *updated.error);
  if (!updated.changed) Outjson(400, "您已经评论过了");

  // 6.
  Outjson(200, "评论成功");
}

}  // namespace controllers::chat
