/*
 * Parses a list of IPv4 and IPv6 addresses and networks into two vectors of canonical networks,
 * and checks a client address by masking it to each network's prefix length.
 */
#include "web/address_list.h"

#include <boost/asio/ip/address.hpp>

namespace web {
namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> Address(std::string_view text) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

AddressList AddressList::Parse(std::string_view text, std::vector<std::string>* bad) {
  AddressList list;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find_first_of(", \t\r\n", pos);
    std::string_view entry = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    // Each separator ends one entry, so "a, b" yields "a", "" and "b". The empty one is skipped
    // below.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (entry.empty()) continue;
    boost::system::error_code ec;
    const size_t slash = entry.find('/');
    if (slash == std::string_view::npos) {
      if (auto a = Address(entry)) {
        // A bare address becomes a host network, /32 for IPv4 and /128 for IPv6.
        if (a->is_v4())
          list.v4_.emplace_back(a->to_v4(), 32);
        else
          list.v6_.emplace_back(a->to_v6(), 128);
        continue;
      }
    } else if (auto net4 = ip::make_network_v4(std::string(entry), ec); !ec) {
      list.v4_.push_back(net4.canonical());
      continue;
    } else if (auto net6 = ip::make_network_v6(std::string(entry), ec); !ec) {
      list.v6_.push_back(net6.canonical());
      continue;
    }
    if (bad) bad->emplace_back(entry);
  }
  return list;
}

bool AddressList::Contains(std::string_view address) const {
  auto a = Address(address);
  if (!a) return false;
  if (a->is_v4()) {
    for (const auto& net : v4_)
      if (ip::network_v4(a->to_v4(), net.prefix_length()).canonical() == net) return true;
    return false;
  }
  for (const auto& net : v6_)
    if (ip::network_v6(a->to_v6(), net.prefix_length()).canonical() == net) return true;
  return false;
}

}  // namespace web
