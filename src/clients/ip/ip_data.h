#pragma once
// The operator's IP range file (static/ip.data): one range per line,
//   begin <TAB> end <TAB> data
// begin and end are the first and last IPv4 address of the range as unsigned
// 32-bit numbers in decimal; data is "province<TAB>city[<TAB>more...]".
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace clients::ip {

// ip.data in the static folder (static_dir; "static" under the working
// directory until start-up has found it).
std::string IpDataFile();

struct IpRange {
  int64_t begin = 0;
  int64_t end = 0;
  std::string data;
};

// Ranges ordered by begin, as the binary search needs them.
using IpTable = std::vector<IpRange>;

// Reads every usable line: fewer than three fields, or an end below its begin,
// is skipped; a begin or end that is not a number counts as 0. A line longer
// than 64 KiB stops the reading (the lines before it are kept).
IpTable ParseIpData(std::istream& in);

// The address as a number: dotted IPv4 or IPv4-mapped IPv6. Nothing for any
// other text and for 0.0.0.0, which never matches a range.
std::optional<uint32_t> Ipv4Number(std::string_view address);

// The data of the range holding the address, if any.
std::optional<std::string> FindRange(const IpTable& table, std::string_view address);

// The parsed file, read again only when its modification time or size has
// changed since the last call (a missing or unreadable file gives no ranges).
// `version` changes whenever the table returned is a different one.
struct LoadedTable {
  std::shared_ptr<const IpTable> table;
  uint64_t version = 0;
};
LoadedTable LoadIpData(const std::string& path = IpDataFile());

}  // namespace clients::ip
