/*
 * Places a client address by province and city. GetIpInfo first asks a per-address cache tied to
 * the range table's version, then the range file, then up to three configured services in turn on
 * the outbound pool, each only while a name is still missing. Every result passes through Finish,
 * which cleans the names with FinishNames and caches only results that placed the address. The
 * services share ServiceUrl to build their addresses and LogUnusable to record answers they could
 * not read, with the access key masked. GetHour turns a date text into a two-digit hour key.
 */
#include "clients/ip/ip.h"

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdio>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "clients/http/http.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/func.h"
#include "utils/settings.h"
#include "utils/sync.h"

namespace clients::ip {
namespace {

constexpr int kServiceTimeout = 30;
constexpr size_t kCacheEntries = 10000;

bool Missing(const std::string& s) {
  return utils::Empty(utils::Value(s));
}
// True when either name is missing, as utils::Empty judges it; this is the condition that sends a
// lookup on to the next source.
bool Incomplete(const IpInfo& r) {
  return Missing(r.province) || Missing(r.city);
}

void RemoveAll(std::string& s, std::string_view word) {
  // The search resumes at the erase point, so repeats such as a word written twice in a row are
  // all removed.
  for (size_t at = s.find(word); at != std::string::npos; at = s.find(word, at)) {
    s.erase(at, word.size());
  }
}

// A member of a decoded object as text; anything else is no answer.
std::string TextMember(const utils::Map& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() && it->second.IsText() ? it->second.AsText() : std::string();
}

// The service's base address (its setting) with the given path and query;
// nothing when the service is not configured or its setting is not a URL.
std::optional<boost::urls::url> ServiceUrl(
    std::string base, std::string_view path,
    std::initializer_list<std::pair<std::string, std::string>> query) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return std::nullopt;
  base += path;
  auto parsed = boost::urls::parse_uri(base);  // a view into base: copied below
  if (!parsed) return std::nullopt;
  boost::urls::url u = *parsed;
  // append encodes each key and value, so an address or key with reserved characters still yields
  // a valid query.
  for (const auto& [k, v] : query) u.params().append({k, v});
  return u;
}

// The URL as it may appear in the log: the access key is a credential.
std::string LoggedUrl(boost::urls::url u) {
  // The URL is taken by value, so only this copy loses its key; the request itself still carries
  // it.
  auto it = u.params().find("accessKey");
  if (it != u.params().end()) u.params().set(it, "***");
  return std::string(u.buffer());
}

void LogUnusable(const boost::urls::url& u, const utils::Value& decoded) {
  SPDLOG_INFO("ip-address-error\n{}\n{}", LoggedUrl(u), utils::JsonEncode(decoded));
}

std::string Fetch(const boost::urls::url& u) {
  return Http(std::string(u.buffer()), utils::Value(), "GET", {}, kServiceTimeout);
}

void AskService1(const std::string& address, IpInfo& r) {
  auto u = ServiceUrl(utils::GetSettings().ipservice1_url, "/outGetIpInfo",
                      {{"ip", address}, {"accessKey", utils::GetSettings().ipservice1_key}});
  if (!u) return;
  utils::Value decoded = utils::JsonDecode(Fetch(*u));
  const utils::Value* data = nullptr;
  if (decoded.IsMap()) {
    auto it = decoded.AsMap().find("data");
    if (it != decoded.AsMap().end() && it->second.IsMap()) data = &it->second;
  }
  // Only a decoded object with a "data" object counts as an answer; anything else is logged and
  // leaves the names as they were.
  if (utils::Empty(decoded) || !data) {
    LogUnusable(*u, decoded);
    return;
  }
  // Both names are replaced, superseding any partial range-file answer; a member that is absent or
  // not text becomes empty.
  r.province = TextMember(data->AsMap(), "region");
  r.city = TextMember(data->AsMap(), "city");
  r.detail = *data;
}

void AskService2(const std::string& address, IpInfo& r) {
  auto u = ServiceUrl(utils::GetSettings().ipservice2_url, "/ipJson.jsp",
                      {{"ip", address}, {"json", "true"}});
  if (!u) return;
  // The body is converted from GBK before decoding, since the JSON decoder reads UTF-8.
  utils::Value decoded = utils::JsonDecode(utils::GbkToUtf8(Fetch(*u)));
  if (utils::Empty(decoded) || !decoded.IsMap()) {
    LogUnusable(*u, decoded);
    return;
  }
  r.province = TextMember(decoded.AsMap(), "pro");
  r.city = TextMember(decoded.AsMap(), "city");
  r.detail = decoded;
}

void AskService3(const std::string& address, IpInfo& r) {
  auto u = ServiceUrl(utils::GetSettings().ipservice3_url, "/", {{"ip", address}});
  if (!u) return;
  // The function-local static compiles the pattern once; the lazy capture stops at the first
  // closing tag after the label.
  static const re2::RE2 kLocation("所在地理位置：<code>(.*?)</code>");
  std::string page = Fetch(*u);
  std::string location;
  // A page without the label returns silently; only a label whose text cannot be split is logged.
  if (!re2::RE2::PartialMatch(page, kLocation, &location)) return;
  if (auto names = SplitPageLocation(location)) {
    r.province = names->first;
    r.city = names->second;
  } else {
    LogUnusable(*u, utils::Value(page));
  }
}

// Least recently used results per address, valid for one version of the
// range file.
class ResultCache {
 public:
  std::optional<IpInfo> Get(const std::string& address, uint64_t version) {
    std::lock_guard lock(mu_);
    Sync(version);
    auto it = index_.find(address);
    if (it == index_.end()) return std::nullopt;
    // splice moves the node to the front without invalidating it, so the iterator stored in index_
    // stays usable; the front is the most recent.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void Put(const std::string& address, const IpInfo& info, uint64_t version) {
    std::lock_guard lock(mu_);
    Sync(version);
    if (auto it = index_.find(address); it != index_.end()) {
      it->second->second = info;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(address, info);
    index_[address] = order_.begin();
    // At most one entry is added per call, so dropping the single back entry keeps the size at
    // kCacheEntries.
    if (order_.size() > kCacheEntries) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  void Sync(uint64_t version) {
    // Any change of version drops every entry. version_ starts at 0, which no loaded table has,
    // because LoadIpData's versions start at 1.
    if (version == version_) return;
    order_.clear();
    index_.clear();
    version_ = version;
  }

  std::mutex mu_;
  uint64_t version_ = 0;
  std::list<std::pair<std::string, IpInfo>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, IpInfo>>::iterator> index_;
};

ResultCache& Cache() {
  static ResultCache cache;
  return cache;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> SplitPageLocation(std::string_view text) {
  size_t shi = text.find("市");
  if (shi == std::string_view::npos) return std::nullopt;
  std::string p = utils::Trim(text.substr(0, shi));
  std::vector<std::string> parts;
  if (p.find("自治区") != std::string::npos) {
    parts = utils::Split(p, "自治区");
  } else if (p.find("省") != std::string::npos) {
    parts = utils::Split(p, "省");
  }
  // For "广东省深圳市 电信" the text before "市" is "广东省深圳", whose split gives the province and the city.
  // Without a province marker, as in "北京市", the one name serves as both.
  if (parts.size() == 2) return std::make_pair(parts[0], parts[1]);
  return std::make_pair(p, p);
}

std::pair<std::string, std::string> FinishNames(std::string province, std::string city) {
  // An unplaced visitor stays unplaced: filling in some real place would count
  // every one of them towards that place in the reports.
  if ((Missing(province) && Missing(city)) || province == "XX") return {"", ""};
  if (Missing(province)) {
    province = city;
  } else if (Missing(city)) {
    city = province;
  }
  for (std::string_view word : {"省", "市", "自治区", "壮族", "回族", "维吾尔", "特别行政区"}) {
    RemoveAll(province, word);
  }
  RemoveAll(city, "市");
  return {province, city};
}

namespace {

bool AnyService() {
  const utils::Settings& s = utils::GetSettings();
  return !s.ipservice1_url.empty() || !s.ipservice2_url.empty() || !s.ipservice3_url.empty();
}

// The names cleaned up; a result that something answered is remembered.
IpInfo Finish(const std::string& address, IpInfo r, uint64_t version) {
  // found is taken before FinishNames, on the same condition that makes it empty the names, so
  // only results that placed the address are cached.
  const bool found = !(Missing(r.province) && Missing(r.city)) && r.province != "XX";
  std::tie(r.province, r.city) = FinishNames(std::move(r.province), std::move(r.city));
  if (found) Cache().Put(address, r, version);
  return r;
}

}  // namespace

IpInfo GetIpInfo(const std::string& address, const std::string& data_file) {
  LoadedTable loaded = LoadIpData(data_file);
  // The table is loaded before the cache is read: a changed file gives a new version, which
  // empties the cache.
  if (auto hit = Cache().Get(address, loaded.version)) return *hit;

  IpInfo r;
  if (auto data = FindRange(*loaded.table, address)) {
    auto parts = utils::Split(*data, "\t");
    // A line's data needs at least a province and a city field; otherwise the range counts as no
    // answer.
    if (parts.size() >= 2) {
      r.province = utils::Trim(parts[0]);
      r.city = utils::Trim(parts[1]);
      r.detail = *data;
    }
  }
  if (Incomplete(r) && AnyService()) {
    // The services run on the outbound pool; past outbound_wait_ms the lookup
    // goes on as if they had not answered. A late answer still reaches the
    // cache for the next lookup.
    auto asked = utils::AwaitOutbound<IpInfo>([address, r, version = loaded.version] {
      IpInfo a = r;
      if (Incomplete(a)) AskService1(address, a);
      if (Incomplete(a)) AskService2(address, a);
      if (Incomplete(a)) AskService3(address, a);
      return Finish(address, std::move(a), version);
    });
    if (asked) return *asked;
  }
  // Reached when no service is configured, the range file placed the address, or the wait ran out.
  return Finish(address, std::move(r), loaded.version);
}

std::string GetHour(std::string_view time) {
  int64_t hour = utils::GetInt(utils::Value(utils::Date("H", time)));
  // Example: a text at 7 o'clock gives the key "07".
  if (hour < 0 || hour > 23) hour = 0;  // keys stay two characters whatever the text holds
  char key[8];
  std::snprintf(key, sizeof key, "%02lld", static_cast<long long>(hour));
  return key;
}

}  // namespace clients::ip
