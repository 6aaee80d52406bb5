#pragma once
// The visitors (chat_visiter rows).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/db/db.h"
#include "models/resource.h"
#include "utils/paging.h"
#include "utils/value.h"

namespace models::chatVisiter {

// The visitors as the back office edits, deletes (softly, by is_delete) and
// reads them. Visitors are never added here: they come by their own arrival.
extern const resource::Table kVisiters;

// The name of the channel a visitor came by (source_id 1 to 7); "" for any other.
std::string ChannelName(const std::string& source_id);

// A page of the tenant's visitors who have written at least once, not
// deleted, narrowed by the non-empty form fields tel, nickname (nickname or
// realname), realname (all three "contains"), status, business_user_id (that
// agent or any of the tenant's active robot entries) and chat_visiter_group_id;
// newest first, or by the stored online flag and then the latest activity.
// Failed reads list nothing.
resource::Page Search(const std::string& business_id, const utils::Row& form, bool by_activity,
                      utils::PageWindow paging);

// The page a visitor is on, as its window names it (the embedding page's
// address and title): the address only when it is an absolute http(s) URL with
// a host and at most kHostUrlBytes long, the title cut to kHostTitleBytes at a
// character's end, with control characters and bad bytes dropped. Anything
// else is empty: a page may name whatever it likes, and agents see it.
inline constexpr size_t kHostUrlBytes = 2048;
inline constexpr size_t kHostTitleBytes = 255;
struct HostPage {
  std::string url, title;
};
HostPage CheckHostPage(std::string_view url, std::string_view title);
// The visitor's default picture (shipped in static/uploadfile/headimg/).
inline constexpr const char* kDefaultHeadimg = "/static/uploadfile/headimg/visiter.jpg";

// Creates a visitor from the field map and names it after the chat configuration
// (its nickname + the id in upper-case base 36). Returns the new id, or 0 and the
// database error.
[[nodiscard]] std::pair<int64_t, utils::Error> Add(utils::Row fields, const std::string& config_id);
// The visitor row with that id; an empty row when there is none.
utils::Row GetInfo(const utils::Value& id);
// The visitor's name, picture, place, tenant and creation time kept in
// memory: what every message of the visitor needs.
utils::Row GetProfile(int64_t id);
// Writes the map's column keys to the visitor row with that id.
[[nodiscard]] utils::Error UpdateInfo(const utils::Value& id, const utils::Row& fields);
// Sum of unread over the tenant's visitors assigned to the agent.
int64_t GetUnreadSum(const std::string& business_id, const std::string& business_user_id);
// The order of the visitor row's presence: `online` is set by the visitor's
// messages (in the message's own transaction) and cleared by its departure
// (side work of the chat layer's departure notice, written whenever a side
// thread gets to it). Each event takes a stamp where it happens, and its write carries the
// stamp: `online` changes only for a stamp newer than `online_stamp`, so a
// departure written late never undoes a message sent after it, nor a message
// written late a departure that followed it. The unread count and the last
// message need no stamp: they are written only inside the requests that cause
// them (the message's transaction, Read), which answer after writing, so the
// database's own order of those writes is the events' order.
//
// A stamp is the wall clock in microseconds, raised past the last one handed
// out, so stamps grow strictly within the process and across restarts (as long
// as the clock is not set back further than a restart takes); they stay far
// below 2^53, so the database compares them exactly however it converts.
uint64_t PresenceStamp();
// The visitor left, as of `stamp`: online "0" unless a newer presence event
// is already written. Answers the rows changed (0 or 1).
Result<uint64_t> MarkLeft(const std::string& visiter_id, uint64_t stamp);
// The assignments that mark the visitor online as of `stamp` (newer stamps
// only), for an update of its row; `online` must come before `online_stamp`.
std::vector<Set> MarkOnline(uint64_t stamp);

// The tenant's agents ordered by how many online, active visitors each holds,
// fewest first (ties in the database's order). Agents without such a visitor
// are not listed.
std::vector<std::string> AgentsByLoad(const std::string& business_id);

// The tenant's visitors counted by province ("sums", "province"), those that
// nobody could place under the empty province, in the database's order. One
// pass over an index.
utils::Rows CountByProvince(const std::string& business_id);
// How many visitor rows the tenant has (deleted ones included).
int64_t CountOf(const std::string& business_id);

// The visitor's key: hex HMAC-SHA256 of the visitor id's decimal text under the
// secret_key setting. Whoever acts as a visitor shows it, so knowing (or
// guessing) an id is not enough to act for that visitor. "" without a secret.
std::string VisiterToken(const std::string& visiter_id);
// Is token the visitor's key? Compared in constant time; false without a secret.
bool CheckVisiterToken(const std::string& visiter_id, const std::string& token);

}  // namespace models::chatVisiter
