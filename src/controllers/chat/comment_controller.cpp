#include "controllers/chat/comment_controller.h"

#include <boost/json.hpp>

#include "hub/hub.h"
#include "models/chatComment/chat_comment.h"
#include "models/chatVisiter/chat_visiter.h"
#include "utils/common.h"
#include "utils/json.h"
#include "utils/sync.h"

namespace controllers::chat {
namespace {

namespace ws = hub;
namespace chatComment = models::chatComment;
namespace chatVisiter = models::chatVisiter;

constexpr const char* kNoPair = "client_id和party_client_id不能为空";

}  // namespace

void CommentController::Pushcomment() {
  // 1. The agent, admitted by its token before anything else.
  const int64_t agent_id = caller_.agent_id;
  const utils::Row& agent = caller_.agent;

  // 2-3. Fields.
  const std::string client_id = GetString("client_id");
  const std::string party_client_id = GetString("party_client_id");
  const int64_t visiter_id = GetInt("visiter_id");
  if (utils::Empty(client_id) || utils::Empty(party_client_id)) Outjson(400, kNoPair);
  if (visiter_id == 0 || agent_id == 0) Outjson(400, "网络ID或访客ID或客服ID不能为空");

  // Only the tenant's own visitors, and only from a connection that is not
  // somebody else's page.
  if (chatVisiter::GetInfo(std::to_string(visiter_id))["business_id"] !=
      utils::Field(agent, "business_id"))
    Outjson(400, kIllegal);
  if (auto bound = ws::WsGetUidByClientId(client_id);
      bound && !bound->empty() && *bound != ws::AgentUid(agent_id))
    Outjson(400, kIllegal);

  // 4-5. Both ends live.
  if (!ws::WsIsOnline(client_id)) Outjson(400, "网络已掉线");
  const std::string visiter_uid = ws::VisiterUid(visiter_id);
  if (!ws::WsIsUidOnline(visiter_uid)) Outjson(400, "当前游客不在线");

  // 6. The request, in the visitor's order of the pair.
  auto [comment_id, err] =
      chatComment::AddComment(visiter_id, agent_id, party_client_id + "|" + client_id);
  if (err) Outjson(400, *err);

  // 7. The prompt to the visitor's pages; the answer follows it (with the
  // pool full, this worker pushes it).
  const std::string record = utils::JsonWrite(boost::json::object{
      {"comment_id", std::to_string(comment_id)}, {"party_client_id", client_id}});
  utils::Go(
      "rating prompt", utils::WhenFull::kRunHere,
      [visiter_uid, record] {
        ws::WsSendToUid(visiter_uid, {"请对我们的服务器进行评价，最高5分", "comment", record});
      },
      ctx_.sidework);

  // 8.
  Outjson(200, "发送成功", boost::json::object{{"message_id", comment_id}});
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
