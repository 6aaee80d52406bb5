#pragma once
// A list of addresses and networks ("127.0.0.1, ::1, 10.0.0.0/8, fd00::/8")
// that a client address is checked against. An IPv4 address written as an
// IPv4-mapped IPv6 one (::ffff:10.1.2.3) is the IPv4 address.
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

class AddressList {
 public:
  // Entries are separated by commas or white space. An entry that is neither
  // an address nor a network is skipped and named in `bad` when given.
  static AddressList Parse(std::string_view text, std::vector<std::string>* bad = nullptr);
  bool Contains(std::string_view address) const;
  bool Empty() const { return v4_.empty() && v6_.empty(); }

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

}  // namespace web
