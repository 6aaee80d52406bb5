#pragma once
// Where a visitor comes from: province and city (Chinese names, without
// administrative suffixes) for a client address, and the hour key that the
// per-city counters group by.
//
// Sources, each asked only while province or city is still unknown:
//   1. the operator's range file static/ip.data;
//   2. JSON service   ipservice1_url + "/outGetIpInfo" (access key ipservice1_key);
//   3. JSON service   ipservice2_url + "/ipJson.jsp" (answers in GBK);
//   4. an HTML page   ipservice3_url + "/".
// The *_url settings hold scheme, host and port; a service whose setting is
// empty is not asked. Nothing here fails: whatever goes wrong counts as "no
// answer", and an address nothing could place has an empty province and city
// (the reports show it as unknown, never as some real place).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clients/ip/ip_data.h"
#include "utils/value.h"

namespace clients::ip {

struct IpInfo {
  std::string province;
  std::string city;
  // The matched line's data text, the `data` object of service 1 or the whole
  // object of service 2; absent when none of them answered.
  utils::Value detail;
};

// Results are remembered per address (up to 10000 addresses, least recently
// used dropped first) until the range file changes; a lookup that nothing
// answered is not remembered, so it is tried again.
IpInfo GetIpInfo(const std::string& address, const std::string& data_file = IpDataFile());

// The hour key of a date text "2006-01-02 15:04:05": one key per hour, "00" to
// "23", the hour as written in the text with two digits. Every writer of
// statistics_city.times and every reader filtering on it uses these keys; a
// text without a readable hour from 0 to 23 gives "00".
std::string GetHour(std::string_view time);

// The last two steps of a lookup: nothing usable found (both empty, or the
// province "XX") gives an empty province and city; otherwise each side is
// filled from the other and the administrative words are taken out.
std::pair<std::string, std::string> FinishNames(std::string province, std::string city);

// The location text of the HTML page ("广东省深圳市 电信") split into province
// and city; nothing when the text names no "市".
std::optional<std::pair<std::string, std::string>> SplitPageLocation(std::string_view text);

}  // namespace clients::ip
