/*
 * Reads and writes the chat_visiter rows: back-office search, creation and naming of new visitors,
 * cached profiles, unread sums, per-agent load and province counts. Presence is ordered by stamps.
 * PresenceStamp hands out a strictly rising number, MarkOnline builds the guarded assignments that
 * a message's update carries, and MarkLeft writes a departure only over an older stamp. A visitor
 * key is an HMAC of the id under the configured secret, checked in constant time.
 */
#include "models/chatVisiter/chat_visiter.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <map>

#include "models/businessUser/business_user.h"
#include "models/db/db.h"
#include "models/db/row_cache.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/encrypt.h"
#include "utils/json.h"
#include "utils/settings.h"
#include "utils/utf8.h"

namespace models::chatVisiter {

// Only these four columns pass through the generic resource writes; every other column is written
// by Add and UpdateInfo.
const resource::Table kVisiters{
    .name = "chat_visiter",
    // What the back office records about a visitor; the rest is the visitor's
    // own arrival and conversation.
    .writable = {"tel", "realname", "chat_visiter_group_id", "status"},
    .soft_delete = {"is_delete"},
};

namespace {

// The search's conditions; the tenant's (indexed) terms come first, so a
// "contains" filter only ever scans the tenant's rows.
DB& Searched(DB& db, const std::string& business_id, const utils::Row& form,
             const std::vector<std::string>& agents) {
  db.M("chat_visiter").Where("business_id", business_id).Where("is_delete", "0");
  auto contains = [&](const char* column, const std::string& value) {
    // Wraps the value in % on both sides, so a tel filter of "138" finds any number holding those
    // digits anywhere.
    return Cond::Compare(column, Op::kLike, "%" + value + "%");
  };
  if (auto v = utils::Field(form, "tel"); !v.empty()) db.Where(contains("tel", v));
  if (auto v = utils::Field(form, "nickname"); !v.empty())
    db.Where(Cond::Any({contains("nickname", v), contains("realname", v)}));
  if (auto v = utils::Field(form, "realname"); !v.empty()) db.Where(contains("realname", v));
  if (auto v = utils::Field(form, "status"); !v.empty()) db.Where(Cond::Eq("status", v));
  // agents holds the picked agent plus the tenant's robot ids (see Search); when it is empty, no
  // business_user_id filter is added.
  if (!agents.empty()) db.Where(Cond::In("business_user_id", agents));
  if (auto v = utils::Field(form, "chat_visiter_group_id"); !v.empty())
    db.Where(Cond::Eq("chat_visiter_group_id", v));
  // Rows whose update_time was never raised above 0 stay out; this is the header's "written at
  // least once".
  return db.Where(Cond::Compare("update_time", Op::kGt, "0"));
}

}  // namespace

std::string ChannelName(const std::string& source_id) {
  // Keys are the exact source_id texts, so "01" or " 1" match nothing and give "".
  static const std::map<std::string, std::string> kNames{
      {"1", "电脑"},    {"2", "手机"},    {"3", "公众号"}, {"4", "小程序"},
      {"5", "安卓App"}, {"6", "苹果App"}, {"7", "微博"}};
  auto it = kNames.find(source_id);
  return it == kNames.end() ? "" : it->second;
}

resource::Page Search(const std::string& business_id, const utils::Row& form, bool by_activity,
                      utils::PageWindow paging) {
  // The robot entries answer for the agents: their visitors count as the agent's.
  std::vector<std::string> agents;
  // With no agent in the form, agents stays empty and the search is not narrowed by agent at all.
  if (auto agent = utils::Field(form, "business_user_id"); !agent.empty()) {
    agents = businessUser::RobotIds(business_id);
    agents.push_back(agent);
  }
  DB db;
  // by_activity puts the stored online flag first and then the latest update; otherwise the
  // highest ids come first.
  return resource::ReadPage(Searched(db, business_id, form, agents),
                            by_activity
                                ? Ordering{{"online", Dir::kDesc}, {"update_time", Dir::kDesc}}
                                : Ordering{{"id", Dir::kDesc}},
                            paging);
}

HostPage CheckHostPage(std::string_view url, std::string_view title) {
  HostPage page;
  // A URL longer than kHostUrlBytes is not parsed at all and leaves url empty; the title is still
  // taken.
  if (url.size() <= kHostUrlBytes) {
    auto u = boost::urls::parse_uri(url);
    const bool web = u && (u->scheme_id() == boost::urls::scheme::http ||
                           u->scheme_id() == boost::urls::scheme::https);
    if (web && u->has_authority() && !u->encoded_host().empty() && !u->has_userinfo())
      page.url = std::string(url);
  }
  for (size_t i = 0; i < title.size();) {
    const auto rune = utils::utf8::Decode(title, i);
    // Drops the C0 controls, DEL and the C1 range 0x80 to 0x9f; tab and newline fall in the first
    // range too.
    const bool control = rune.cp < 0x20 || (rune.cp >= 0x7f && rune.cp < 0xa0);
    if (!rune.bad && !control) {
      // Stops at the first character that would pass the limit, so the title never ends
      // mid-character. With 254 bytes kept, a 3-byte character ends the loop, and shorter
      // characters after it are not tried.
      if (page.title.size() + rune.size > kHostTitleBytes) break;
      page.title.append(title.substr(i, rune.size));
    }
    i += rune.size;
  }
  // Trimming comes after the cut, so the result can be shorter than kHostTitleBytes even when the
  // input was longer.
  page.title = std::string(utils::Trim(page.title));
  return page;
}

std::pair<int64_t, utils::Error> Add(utils::Row fields, const std::string& config_id) {
  // These overwrite whatever the caller put in fields, so every new visitor starts with the
  // default picture, status 1 and the placeholder nickname until it is renamed below.
  fields["headimg"] = kDefaultHeadimg;
  fields["status"] = "1";
  fields["nickname"] = "访客";
  fields["create_time"] = utils::Now();
  auto [id, err] = DB().M("chat_visiter").Insert(fields);
  if (err) return {0, err};

  // Without a readable configuration the visitor gets the default name prefix.
  utils::Row config = DB().M("business_chat")
                          .Where("id", config_id)
                          .Where("business_id", fields["business_id"])
                          .Find()
                          .value_or_empty();
  utils::Error conv;
  // Example: id 12345 becomes "9IX" after upper-casing (9·1296 + 18·36 + 33). When the conversion
  // reports an error, the decimal id is used instead.
  std::string code = utils::BaseConvert(std::to_string(id), 10, 36, &conv);
  if (conv) code = std::to_string(id);
  for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // config is empty when the read failed or the configuration belongs to another tenant; prefix is
  // then empty and the default prefix is used.
  const std::string& prefix = config["nickname"];
  std::string name = (prefix.empty() ? std::string("游客") : prefix) + code;
  // The row is there either way; without its name it shows the default one.
  return {id, UpdateInfo(id, {{"nickname", name}})};
}

utils::Row GetInfo(const utils::Value& id) {
  // Callers treat a visitor that cannot be read as no visitor.
  return DB().M("chat_visiter").Where("id", id).Find().value_or_empty();
}

utils::Row GetProfile(int64_t id) {
  // Built on the first call and never destroyed, so it stays usable for the life of the process;
  // only the listed columns are cached.
  static RowCache& cache = *new RowCache(
      "chat_visiter",
      {"id", "business_id", "nickname", "headimg", "province", "ip_addr", "create_time"});
  return cache.GetById(id);
}

utils::Error UpdateInfo(const utils::Value& id, const utils::Row& fields) {
  return DB().M("chat_visiter").Where("id", id).Update(fields).error;
}

int64_t GetUnreadSum(const std::string& business_id, const std::string& business_user_id) {
  double sum = DB().M("chat_visiter")
                   .Where("business_id", business_id)
                   .Where("business_user_id", business_user_id)
                   .Sum("unread")
                   .value_or_empty();  // unreadable: nothing shown as unread
  // Sum comes back as a double; the cast truncates it, and an empty result counts as 0.
  return static_cast<int64_t>(sum);
}

uint64_t PresenceStamp() {
  static std::atomic<uint64_t> last{0};
  const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  uint64_t prev = last.load();
  uint64_t next;
  // On failure compare_exchange_weak reloads prev, so a racing caller's stamp is seen and passed.
  // If two threads both read prev 1000 with now 1000, one gets 1001 and the other retries and gets
  // 1002.
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

Result<uint64_t> MarkLeft(const std::string& visiter_id, uint64_t stamp) {
  const std::string at = std::to_string(stamp);
  // The update applies only while the stored stamp is older than this one; a departure stamped
  // before a later message changes no row and answers 0.
  return DB()
      .M("chat_visiter")
      .Where("id", visiter_id)
      .Where(Cond::Compare("online_stamp", Op::kLt, at))
      .Update({{"online", "0"}, {"online_stamp", at}});
}

std::vector<Set> MarkOnline(uint64_t stamp) {
  const std::string at = std::to_string(stamp);
  // newer holds when the stored stamp is older than this one. Each Set::If then writes the new
  // value; otherwise it writes the column from itself with 0 added.
  const Cond newer = Cond::Compare("online_stamp", Op::kLt, at);
  // Both tests read online_stamp before it is raised: MariaDB assigns left to
  // right, and online comes first.
  return {Set::If("online", newer, Set::To("online", "1"), Set::AddOf("online", "online", 0)),
          Set::If("online_stamp", newer, Set::To("online_stamp", at),
                  Set::AddOf("online_stamp", "online_stamp", 0))};
}

std::vector<std::string> AgentsByLoad(const std::string& business_id) {
  std::vector<std::string> out;
  // Counts online, active, undeleted visitors per agent, smallest count first; an agent with no
  // such visitor has no group and is absent.
  for (auto& row :
       DB().M("chat_visiter")
           .Field("business_user_id,count(*) as counts")
           .Where(Cond::All({Cond::Eq("business_id", business_id), Cond::Eq("status", "1"),
                             Cond::Eq("is_delete", "0"), Cond::Eq("online", "1")}))
           .Group("business_user_id")
           .Order("counts", Dir::kAsc)
           .Select()
           .value_or_empty())  // unreadable: no ranking, any candidate may be chosen
    out.push_back(std::move(row["business_user_id"]));
  return out;
}

utils::Rows CountByProvince(const std::string& business_id) {
  return DB()
      .M("chat_visiter")
      .Field("count(*) as sums,province")
      .Where("business_id", business_id)
      .Group("province")
      .Select()
      .value_or_empty();
}

int64_t CountOf(const std::string& business_id) {
  // is_delete is not filtered, so deleted rows are counted too.
  return DB().M("chat_visiter").Where("business_id", business_id).Count().value_or_empty();
}

std::string VisiterToken(const std::string& visiter_id) {
  const std::string& secret = utils::GetSettings().secret_key;
  // Without a secret no key exists, which makes CheckVisiterToken refuse every token.
  if (secret.empty()) return "";
  return utils::HmacSha256Hex(secret, visiter_id);
}

bool CheckVisiterToken(const std::string& visiter_id, const std::string& token) {
  const std::string expected = VisiterToken(visiter_id);
  // The length test comes first because CRYPTO_memcmp compares a fixed count of bytes. The
  // comparison then takes the same time wherever the first difference lies.
  return !expected.empty() && token.size() == expected.size() &&
         CRYPTO_memcmp(token.data(), expected.data(), expected.size()) == 0;
}

}  // namespace models::chatVisiter
