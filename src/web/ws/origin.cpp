/*
 * Turns browser Origin values and Host authorities into a scheme, lower-case host and port, and
 * compares them. CanonicalOrigin prints the parsed origin, AgentOriginAllowed matches it against
 * the addressed host or the configured list, and AddressedHost picks the host that list check is
 * made against, from Host or a trusted proxy's X-Forwarded-Host.
 */
#include "web/ws/origin.h"

#include <boost/url/parse.hpp>
#include <cstdint>
#include <optional>

#include "utils/common.h"
#include "web/server.h"

namespace web::ws {
namespace {

namespace urls = boost::urls;

// Where a page lives: scheme, host in lower case, port (the scheme's own when
// none is named).
struct Place {
  std::string scheme;
  std::string host;
  uint16_t port = 0;

  friend bool operator==(const Place&, const Place&) = default;
};

// "host[:port]", the port defaulting to `default_port`.
std::optional<Place> ParseAuthority(std::string_view authority, uint16_t default_port) {
  auto a = urls::parse_authority(authority);
  // Userinfo ("u@host") and an empty host both reject the origin.
  if (!a || a->has_userinfo() || a->encoded_host().empty()) return std::nullopt;
  Place p;
  p.host = utils::Lower(a->encoded_host());
  p.port = default_port;
  if (a->has_port() && !a->port().empty()) {
    p.port = a->port_number();
    if (p.port == 0) return std::nullopt;  // 0 or past 65535
  }
  return p;
}

std::optional<Place> ParseOrigin(std::string_view origin) {
  auto u = urls::parse_absolute_uri(origin);
  // Any path, even a lone "/", rejects the value: browsers send the origin bare.
  if (!u || !u->has_authority() || !u->encoded_path().empty() || u->has_query() ||
      u->has_fragment())
    return std::nullopt;
  uint16_t default_port = 0;
  if (u->scheme_id() == urls::scheme::http)
    default_port = 80;
  else if (u->scheme_id() == urls::scheme::https)
    default_port = 443;
  else
    return std::nullopt;
  auto p = ParseAuthority(u->encoded_authority(), default_port);
  // The scheme is lowered only here; ParseAuthority leaves it empty.
  if (p) p->scheme = utils::Lower(u->scheme());
  return p;
}

// Only "http" or "https" reach here, since ParseOrigin refuses every other scheme.
uint16_t DefaultPort(const Place& p) {
  return p.scheme == "https" ? 443 : 80;
}

}  // namespace

std::string CanonicalOrigin(std::string_view origin) {
  auto p = ParseOrigin(origin);
  if (!p) return "";
  std::string out = p->scheme + "://" + p->host;
  if (p->port != DefaultPort(*p)) out += ":" + std::to_string(p->port);
  return out;
}

bool AgentOriginAllowed(std::string_view origin, std::string_view host,
                        std::string_view agent_origins) {
  if (origin.empty()) return true;
  auto page = ParseOrigin(origin);
  if (!page) return false;
  if (utils::Trim(agent_origins).empty()) {
    // The Host a browser sends names the port only when it is not the
    // default of the page's scheme.
    auto own = ParseAuthority(host, DefaultPort(*page));
    return own && own->host == page->host && own->port == page->port;
  }
  for (const std::string& item : utils::Split(agent_origins, ',')) {
    auto listed = ParseOrigin(utils::Trim(item));
    if (listed && *listed == *page) return true;
  }
  return false;
}

std::string AddressedHost(const boost::beast::http::request<boost::beast::http::string_body>& req,
                          const std::string& peer, const std::string& trusted_proxies) {
  if (TrustedProxy(peer, trusted_proxies)) {
    std::string last;
    auto [it, end] = req.equal_range("X-Forwarded-Host");
    // Entries from every X-Forwarded-Host header count: "a, b" then "c" gives "c".
    for (; it != end; ++it)
      for (const std::string& item : utils::Split(it->value(), ','))
        if (std::string host = utils::Trim(item); !host.empty()) last = std::move(host);
    if (!last.empty()) return last;
  }
  // With no Host header this is an empty string.
  return std::string(req[boost::beast::http::field::host]);
}

}  // namespace web::ws
