#pragma once
// Which pages may act as agents on /ws. A browser names the page that opened a
// WebSocket in its Origin header and the page cannot change it, so a page of
// another site (or a sandboxed upload, origin "null") can open /ws as a
// visitor's window but is never bound to an agent.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace web::ws {

// An origin as browsers send it (scheme "http" or "https", host, optional
// port, nothing else), as "scheme://host[:port]" in lower case without the
// scheme's default port; empty for anything else ("null" included).
std::string CanonicalOrigin(std::string_view origin);

// Whether a page of `origin` may be an agent's page. `host` is the host and
// port the browser addressed (AddressedHost); `agent_origins` the setting of
// that name, a comma list of origins: empty means the server's own origin,
// that is an Origin whose host and port are `host`. A request without Origin
// comes from no browser page, and no page's session can be borrowed by it:
// it is let through.
bool AgentOriginAllowed(std::string_view origin, std::string_view host,
                        std::string_view agent_origins);

// The host (with its port) the browser addressed: the Host header, or from a
// trusted proxy (`trusted_proxies`, as for the client address) the last
// X-Forwarded-Host entry, which that proxy wrote.
std::string AddressedHost(const boost::beast::http::request<boost::beast::http::string_body>& req,
                          const std::string& peer, const std::string& trusted_proxies);

}  // namespace web::ws
