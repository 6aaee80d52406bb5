// Which pages may be agents' pages on /ws, judged from the upgrade request.
#include <gtest/gtest.h>

#include "web/ws/origin.h"

namespace {

namespace http = boost::beast::http;

struct OriginCase {
  const char* origin;
  const char* host;
  const char* agent_origins;
  bool allowed;
};

void PrintTo(const OriginCase& c, std::ostream* os) {
  *os << "origin=" << c.origin << " host=" << c.host << " list=" << c.agent_origins;
}

class AgentOriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(AgentOriginTest, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(web::ws::AgentOriginAllowed(c.origin, c.host, c.agent_origins), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentOriginTest,
    ::testing::Values(
        // No list: the server's own origin, as the browser addressed it.
        OriginCase{"http://127.0.0.1:8080", "127.0.0.1:8080", "", true},
        OriginCase{"http://Desk.Example", "desk.example", "", true},
        OriginCase{"https://desk.example", "desk.example", "", true},
        OriginCase{"https://desk.example:443", "desk.example", "", true},
        OriginCase{"http://desk.example", "desk.example:80", "", true},
        OriginCase{"http://[::1]:8080", "[::1]:8080", "", true},
        // Another port or host is another origin, a sibling of the same site too.
        OriginCase{"http://127.0.0.1:8081", "127.0.0.1:8080", "", false},
        OriginCase{"http://localhost:8080", "127.0.0.1:8080", "", false},
        OriginCase{"https://shop.desk.example", "desk.example", "", false},
        OriginCase{"https://desk.example", "desk.example:8443", "", false},
        // Sandboxed pages (uploads among them) and what no browser sends.
        OriginCase{"null", "desk.example", "", false},
        OriginCase{"file://", "desk.example", "", false},
        OriginCase{"http://desk.example/manager", "desk.example", "", false},
        OriginCase{"http://user@desk.example", "desk.example", "", false},
        OriginCase{"http://desk.example:99999", "desk.example", "", false},
        OriginCase{"http://desk.example", "", "", false},
        // Not a browser page at all.
        OriginCase{"", "desk.example", "", true},
        // A list replaces the own origin, compared scheme, host and port.
        OriginCase{"https://desk.example", "chat.example", " http://a.test , https://desk.example",
                   true},
        OriginCase{"https://DESK.example:443", "x", "https://desk.example", true},
        OriginCase{"https://desk.example:444", "x", "https://desk.example", false},
        OriginCase{"http://desk.example", "x", "https://desk.example", false},
        OriginCase{"https://chat.example", "chat.example", "https://desk.example", false},
        OriginCase{"null", "x", "null", false}));

struct HostCase {
  const char* peer;
  std::vector<const char*> forwarded;  // X-Forwarded-Host lines
  const char* want;
  friend void PrintTo(const HostCase& c, std::ostream* os) {
    *os << "peer=" << c.peer << " lines=" << c.forwarded.size();
  }
};

class AddressedHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(AddressedHostTest, Reads) {
  const auto& c = GetParam();
  http::request<http::string_body> req;
  req.set(http::field::host, "127.0.0.1:8080");
  for (const char* line : c.forwarded) req.insert("X-Forwarded-Host", line);
  EXPECT_EQ(web::ws::AddressedHost(req, c.peer, "127.0.0.1,::1"), c.want) << c.peer;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressedHostTest,
    ::testing::Values(HostCase{"127.0.0.1", {}, "127.0.0.1:8080"},
                      HostCase{"127.0.0.1", {"desk.example"}, "desk.example"},
                      HostCase{"::1", {"desk.example:8443"}, "desk.example:8443"},
                      // What the nearest proxy wrote, not what the client put first.
                      HostCase{"127.0.0.1", {"evil.example, desk.example"}, "desk.example"},
                      HostCase{"127.0.0.1", {"evil.example", "desk.example"}, "desk.example"},
                      HostCase{"127.0.0.1", {" , "}, "127.0.0.1:8080"},
                      // Anyone else's header is not believed.
                      HostCase{"10.0.0.9", {"desk.example"}, "127.0.0.1:8080"},
                      HostCase{"", {"desk.example"}, "127.0.0.1:8080"}));

}  // namespace
