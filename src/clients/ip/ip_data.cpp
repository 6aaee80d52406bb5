/*
 * Reads the operator's range file into a table sorted by begin, turns an IPv4 or IPv4-mapped
 * address into its number, and binary-searches the table for it. LoadIpData keeps one parsed table
 * per path under a mutex and parses again only when the file's existence, modification time or
 * size changes. Each new parse gets a fresh version number, which the result cache in ip.cpp uses
 * to tell tables apart.
 */
#include "clients/ip/ip_data.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "utils/settings.h"

namespace clients::ip {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

// The whole field must parse: "12a" or an empty field gives 0, and "-5" gives -5. int64_t holds
// every unsigned 32-bit value without wrapping.
int64_t Number(std::string_view s) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() ? n : 0;
}

}  // namespace

IpTable ParseIpData(std::istream& in) {
  IpTable table;
  std::string line;
  while (std::getline(in, line)) {
    // Strips the carriage return of CRLF files, so the last field does not end in one.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLine) break;
    size_t t1 = line.find('\t');
    if (t1 == std::string::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    IpRange r;
    r.begin = Number(std::string_view(line).substr(0, t1));
    r.end = Number(std::string_view(line).substr(t1 + 1, t2 - t1 - 1));
    if (r.end < r.begin) continue;
    // data is everything after the second tab: the line "1\t5\tA\tB" gives begin 1, end 5 and data
    // "A\tB".
    r.data = line.substr(t2 + 1);
    table.push_back(std::move(r));
  }
  // The file is meant to be sorted already; a stable sort costs nothing then
  // and keeps the search correct when an operator appended a range by hand.
  std::stable_sort(table.begin(), table.end(),
                   [](const IpRange& a, const IpRange& b) { return a.begin < b.begin; });
  return table;
}

std::optional<uint32_t> Ipv4Number(std::string_view address) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::nullopt;
  uint32_t n = 0;
  if (addr.is_v4()) {
    n = addr.to_v4().to_uint();
  } else if (addr.to_v6().is_v4_mapped()) {
    n = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).to_uint();
  } else {
    return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return n;
}

std::optional<std::string> FindRange(const IpTable& table, std::string_view address) {
  auto n = Ipv4Number(address);
  if (!n) return std::nullopt;
  const int64_t key = *n;
  // The last range that begins at or before the address is the only candidate.
  auto it = std::upper_bound(table.begin(), table.end(), key,
                             [](int64_t k, const IpRange& r) { return k < r.begin; });
  // If no range begins at or before the key, nothing matches. Example: with ranges 10-20 and
  // 30-40, key 5 finds nothing, and key 25 steps back to 10-20 and is refused because 25 > 20.
  if (it == table.begin()) return std::nullopt;
  --it;
  if (key > it->end) return std::nullopt;
  return it->data;
}

std::string IpDataFile() {
  const std::string& dir = utils::GetSettings().static_dir;
  return (dir.empty() ? std::string("static") : dir) + "/ip.data";
}

LoadedTable LoadIpData(const std::string& path) {
  struct Entry {
    bool exists = false;
    std::filesystem::file_time_type mtime{};
    uintmax_t size = 0;
    LoadedTable loaded;
  };
  static std::mutex mu;
  static std::map<std::string, Entry> files;
  static uint64_t versions = 0;

  std::error_code ec;
  // An error from either call counts as a missing file, and then the cached entry is reused only
  // while the file stays missing.
  auto mtime = std::filesystem::last_write_time(path, ec);
  uintmax_t size = ec ? 0 : std::filesystem::file_size(path, ec);
  const bool exists = !ec;

  std::lock_guard lock(mu);
  auto found = files.find(path);
  if (found != files.end() && found->second.exists == exists &&
      (!exists || (found->second.mtime == mtime && found->second.size == size))) {
    return found->second.loaded;
  }
  Entry e;
  e.exists = exists;
  e.mtime = mtime;
  e.size = size;
  IpTable table;
  if (exists) {
    std::ifstream in(path, std::ios::binary);
    if (in) table = ParseIpData(in);
  }
  // The table is shared and const, so a caller still holding an older table keeps it alive after a
  // reload.
  e.loaded.table = std::make_shared<const IpTable>(std::move(table));
  // A reparse always takes a new version, even if the content is unchanged.
  e.loaded.version = ++versions;
  files[path] = e;
  return e.loaded;
}

}  // namespace clients::ip
