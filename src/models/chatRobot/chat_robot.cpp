/*
 * Manages robot entries in chat_robot and talks to the search service at roboturl. ServiceUrl
 * appends percent-encoded parameters to that address. Search and SearchHere build a GET from it
 * and reduce the JSON answer to its info member. UpdateromKnow rewrites the rows mirrored from a
 * knowledge entry. Every write ends in Written, which drops the tenant's answer index and posts
 * each row to the service in the background through Tell.
 */
#include "models/chatRobot/chat_robot.h"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <optional>

#include "clients/http/http.h"
#include "models/chatRobot/answer.h"
#include "models/db/db.h"
#include "models/knowledge/knowledge.h"
#include "utils/common.h"
#include "utils/settings.h"
#include "utils/sync.h"

namespace models::chatRobot {
namespace {

// `roboturl` with the parameters as its query, each percent-encoded, so that a
// visitor's words stay one value and never add parameters of their own.
std::optional<boost::urls::url> ServiceUrl(const utils::Row& params) {
  const std::string& base = utils::GetSettings().roboturl;
  if (base.empty()) return std::nullopt;
  // An unparsable roboturl is logged and treated like no service at all.
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) {
    SPDLOG_ERROR("roboturl is not a URL");
    return std::nullopt;
  }
  boost::urls::url u = *parsed;
  // The parameters are appended after any query that roboturl already has.
  for (const auto& [key, value] : params) u.params().append({key, value});
  return u;
}

void Tell(const std::string& act, utils::Row row) {
  // The id is read before act is added, so that it is available for the log line.
  const std::string id = utils::Field(row, "id");
  row["act"] = act;
  auto u = ServiceUrl(row);
  if (!u) return;
  // The row goes as a form body, not in the URL: contents can be long.
  std::string body(u->encoded_query());
  u->remove_query();
  // The post is queued on the outbound pool under the kDrop policy, and the caller never waits for
  // it. An empty reply counts as not confirmed.
  utils::Go(utils::Pool::kOutbound, "robot service update", utils::WhenFull::kDrop,
            [url = std::string(u->buffer()), body, act, id] {
              if (clients::Http(url, utils::Value(body), "post").empty())
                SPDLOG_WARN("robot service: {} of robot entry {} not confirmed", act, id);
            });
}

const std::string kNoEntry = "内容不存在";

}  // namespace

// Agents may write only title and content. Title filters use LIKE, listings are newest first, and
// title is the duplicate key.
const resource::Table kRobots{
    .name = "chat_robot",
    .writable = {"title", "content"},
    .filters = {{"title", resource::Match::kLike}},
    .order = {{"id", Dir::kDesc}},
    .duplicate_key = {"title"},
};

namespace {

// The search address for the keywords, when a service is configured.
std::optional<std::string> SearchUrl(const std::string& keywords, const std::string& business_id) {
  std::string cleaned = keywords;
  // Line breaks are removed so the keywords are sent as one line.
  std::erase_if(cleaned, [](char c) { return c == '\n' || c == '\r'; });
  auto u = ServiceUrl({{"keywords", cleaned}, {"business_id", business_id}, {"act", "search"}});
  if (!u) return std::nullopt;
  return std::string(u->buffer());
}

Result<boost::json::value> SearchAnswer(const std::optional<std::string>& text) {
  boost::system::error_code ec;
  boost::json::value answer = text ? boost::json::parse(*text, ec) : boost::json::value();
  // No reply, unparsable text and a non-object answer all become the same error.
  if (!text || ec || !answer.is_object()) return {nullptr, "机器人搜索服务无应答"};
  const boost::json::value* info = answer.as_object().if_contains("info");
  // An object without info is a success with a null value, which AnswerOf turns into no answer.
  return {info ? *info : boost::json::value(nullptr), std::nullopt};
}

}  // namespace

Result<boost::json::value> Search(const std::string& keywords, const std::string& business_id) {
  auto url = SearchUrl(keywords, business_id);
  if (!url) return {nullptr, "机器人搜索服务未配置"};
  // The request runs on the outbound pool, and this thread waits only as long as AwaitOutbound
  // allows. A missing result gives the no-reply error.
  return SearchAnswer(utils::AwaitOutbound<std::string>(
      [url = *url] { return clients::Http(url, utils::Value(), "GET"); }));
}

Result<boost::json::value> SearchHere(const std::string& keywords, const std::string& business_id) {
  auto url = SearchUrl(keywords, business_id);
  if (!url) return {nullptr, "机器人搜索服务未配置"};
  std::optional<std::string> text;
  try {
    // An exception from the request is turned into no text, and SearchAnswer then reports it as no
    // reply.
    text = clients::Http(*url, utils::Value(), "GET");
  } catch (const std::exception&) {
    // As a call that never came back.
  }
  return SearchAnswer(text);
}

utils::Rows ToTell(const std::string& business_id, const std::string& ids) {
  // Without a service there is nobody to tell, so no rows are read.
  if (utils::GetSettings().roboturl.empty()) return {};
  return DB()
      .M(kRobots.name)
      .Where("business_id", business_id)
      .Where(Cond::In("id", utils::Split(ids, ',')))
      .Select()
      .value_or_empty();
}

utils::Error UpdateromKnow(const std::string& business_id, const std::string& ids,
                           const std::string& kind) {
  if (kind == "del" || kind == "edit") {
    // These rows are found by business_knowledge_id, not by their own id.
    DB mirrored;
    mirrored.M(kRobots.name)
        .Where("business_id", business_id)
        .Where(Cond::In("business_knowledge_id", utils::Split(ids, ',')));
    // The service hears of each removed row by its id, so read them first.
    utils::Rows removed;
    if (!utils::GetSettings().roboturl.empty())
      removed = DB(mirrored).Field("id").Select().value_or_empty();
    utils::Error err = mirrored.Delete().error;
    Written(business_id, "del", removed);
    // Written runs before this return, so the cached index is dropped even when the delete failed.
    if (kind == "del" || err) return err;
  }

  auto [entry, err] = knowledge::RobotSource(business_id, ids);
  if (err) return err;
  // An empty source entry gives kNoEntry, and after an edit the old mirrored rows stay deleted.
  if (entry.empty()) return kNoEntry;
  std::vector<std::string> titles{utils::Field(entry, "title")};
  if (const std::string extra = utils::Field(entry, "title_extra"); !extra.empty())
    for (std::string& t : utils::Split(extra, '|')) titles.push_back(std::move(t));

  utils::Rows added;
  for (const std::string& title : titles) {
    utils::Row row{{"title", title},
                   {"business_id", business_id},
                   {"content", utils::Field(entry, "content")},
                   {"create_time", utils::Field(entry, "create_time")},
                   {"business_knowledge_id", utils::Field(entry, "id")}};
    auto [id, insert_err] = DB().M(kRobots.name).Insert(row);
    if (insert_err) continue;  // one title lost is no reason to drop the others
    // The new id is recorded so the service can later hear of this row by its id.
    row["id"] = std::to_string(id);
    added.push_back(std::move(row));
  }
  Written(business_id, "add", added);
  return std::nullopt;
}

void Written(const std::string& business_id, const std::string& act, const utils::Rows& rows) {
  // The index cache is keyed by the numeric tenant id, so the tenant string is converted first.
  EntriesChanged(utils::GetInt(business_id));
  for (const utils::Row& row : rows) Tell(act, row);
}

}  // namespace models::chatRobot
