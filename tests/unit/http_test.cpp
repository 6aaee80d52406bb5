// Http against a small HTTP/1.1 peer on 127.0.0.1 that records each request
// and answers from a handler the test chooses.
#include "clients/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One request as Peer parsed it. Headers keep the spelling and order they arrived in, so tests can
// check both how Http spells a name and whether it sent the name twice.
struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;

  // Values of every header of that name (compared without regard to case).
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      // The length check comes first so that std::equal never reads past the end of name. Every
      // match is kept, so "content-type" and "Content-Type" sent together come back as two values.
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        out.push_back(v);
      }
    }
    return out;
  }
};

// What Peer sends back for one request. The defaults give status 200 with body "ok", which is the
// text HttpForms expects Http to return.
struct Response {
  int status = 200;
  std::string body = "ok";
  std::string extra_headers;  // full lines, each ending in CRLF
  // When set, Peer sends nothing at all and holds the connection open until the client hangs up or
  // Peer stops.
  bool never_answer = false;
};

// Handle pastes extra_headers just before the blank line, so each header in it must be a whole
// line ending in CRLF.
Response Answer(int status, std::string body, std::string extra_headers = "") {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.extra_headers = std::move(extra_headers);
  return r;
}

Response Silence() {
  Response r;
  r.never_answer = true;
  return r;
}

// A one-thread HTTP server on the loopback interface. It takes connections one after another,
// serves one request on each, and records every complete request under mu_.
class Peer {
 public:
  using Handler = std::function<Response(const Request&)>;

  explicit Peer(Handler handler = [](const Request&) { return Response{}; })
      : handler_(std::move(handler)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // addr{} leaves sin_port at 0, so the kernel picks a free port, and getsockname below reads
    // that port back into port_.
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 16);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, after port_ is set, so Url works as soon as the constructor returns.
    thread_ = std::thread([this] { Serve(); });
  }

  // Setting stop_ makes every Readable loop end within about 50 ms, which stops both Serve and any
  // Handle in progress. Only then can join return; the listener is closed after the join so that
  // Serve never polls a closed descriptor.
  ~Peer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Returns a copy made under the lock, because the serving thread may still be appending.
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Waits for readability in short slices so the destructor is never stuck.
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // Any event, a hang-up included, counts as readable. The recv that follows then returns 0,
      // and the caller gives up.
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void Serve() {
    while (Readable(listener_)) {
      int fd = accept(listener_, nullptr, nullptr);
      // A failed accept is skipped, and the loop goes back to waiting on the listener.
      if (fd < 0) continue;
      Handle(fd);
      close(fd);
    }
  }

  // One request per connection, then the connection is closed.
  void Handle(int fd) {
    std::string in;
    size_t head_end;
    char buf[4096];
    // Reads until the blank line that ends the head. If the client closes first, or Peer is
    // stopping, the request is dropped without being recorded.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!Readable(fd)) return;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, n);
    }
    Request req = ParseHead(in.substr(0, head_end));
    size_t length = 0;
    // If Content-Length appears more than once, the last value wins; if it is absent, the body is
    // taken as empty.
    for (const auto& v : req.All("Content-Length")) length = std::stoul(v);
    // Bytes read past the blank line already belong to the body.
    req.body = in.substr(head_end + 4);
    while (req.body.size() < length) {
      if (!Readable(fd)) return;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.body.append(buf, n);
    }
    // Only a request that arrived whole reaches the handler and requests_. A client that sends
    // nothing therefore leaves Requests empty.
    Response res = handler_(req);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    // Drains and discards whatever the client sends, so the client's own time bound is the only
    // thing that can end the exchange.
    if (res.never_answer) {
      while (Readable(fd)) {
        if (recv(fd, buf, sizeof buf, 0) <= 0) return;  // the client gave up
      }
      return;
    }
    // Answer(302, "", "Location: /final\r\n") becomes "HTTP/1.1 302 X\r\nContent-Length:
    // 0\r\nConnection: close\r\nLocation: /final\r\n\r\n". The reason phrase is always "X".
    std::string out = "HTTP/1.1 " + std::to_string(res.status) +
                      " X\r\nContent-Length: " + std::to_string(res.body.size()) +
                      "\r\nConnection: close\r\n" + res.extra_headers + "\r\n" + res.body;
    // MSG_NOSIGNAL makes a client that has already left cause an error return, not a SIGPIPE that
    // would end the test process.
    send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  // The request line is split at its first and last space, so "GET /p?a HTTP/1.1" gives method
  // "GET" and target "/p?a". Each later line is split at its first colon, and spaces are stripped
  // from the front of the value. The head arrives without its closing CRLF, so the last line ends
  // at npos.
  static Request ParseHead(const std::string& head) {
    Request req;
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos) {
      size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line = head.substr(start, line_end - start);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    return req;
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

// method is the text passed to Http. The other three fields are what Peer should see on the wire.
struct FormCase {
  std::string method;
  std::string http_method;
  std::string body;
  std::string content_type;
};

// Keeps the test names ctest shows readable.
void PrintTo(const FormCase& c, std::ostream* os) {
  *os << '"' << c.method << '"';
}

class HttpForms : public ::testing::TestWithParam<FormCase> {};

// The parameters hold '&' and '=' inside a JSON string. A POST must carry them in the body
// unchanged, and a GET must append them to the target unchanged.
TEST_P(HttpForms, MethodBodyAndContentType) {
  const FormCase& c = GetParam();
  Peer peer;
  const std::string params = R"({"a":"1&b=2"})";
  ASSERT_EQ(clients::Http(peer.Url("/p"), params, c.method), "ok");
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, c.http_method);
  EXPECT_EQ(reqs[0].body, c.body);
  EXPECT_EQ(reqs[0].All("Content-Type"), std::vector<std::string>{c.content_type});
  if (c.http_method == "GET")
    EXPECT_EQ(reqs[0].target, "/p?" + params);
  else
    EXPECT_EQ(reqs[0].target, "/p");
}

// gtest rejects empty test names, so the empty method is named "none". The "JSON" case shows that
// only the exact lowercase spellings choose a POST form; anything else is sent as a GET.
INSTANTIATE_TEST_SUITE_P(
    Methods, HttpForms,
    ::testing::Values(
        FormCase{"xml", "POST", R"({"a":"1&b=2"})", "application/xml;charset=utf-8"},
        FormCase{"json", "POST", R"({"a":"1&b=2"})", "application/json;charset=utf-8"},
        FormCase{"post", "POST", R"({"a":"1&b=2"})",
                 "application/x-www-form-urlencoded;charset=utf-8"},
        FormCase{"", "GET", "", "application/x-www-form-urlencoded;charset=utf-8"},
        FormCase{"JSON", "GET", "", "application/x-www-form-urlencoded;charset=utf-8"}),
    [](const auto& info) { return info.param.method.empty() ? "none" : info.param.method; });

// A map becomes key=value pairs joined by '&', in the order the expectation shows. A list gives no
// body, and an integer adds nothing to the target.
TEST(Http, ParamsOfEachKind) {
  Peer peer;
  utils::Map map{{"k", "v w"}, {"n", 5}};
  clients::Http(peer.Url("/m"), utils::Value(map), "post");
  clients::Http(peer.Url("/l"), utils::Value(utils::List{"x"}), "post");
  clients::Http(peer.Url("/i"), utils::Value(7));
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, "k=v w&n=5");  // nothing percent-encoded
  EXPECT_EQ(reqs[1].body, "");           // neither a map nor a text: no parameters
  EXPECT_EQ(reqs[2].target, "/i");
}

// A URL that ends in '?' gets "&" and then the parameters. Any other URL gets '?' and then the
// parameters, even when it already has a query. Empty parameters leave the URL as it was.
TEST(Http, GetAppendsAfterQuestionMarkOrAmpersand) {
  Peer peer;
  clients::Http(peer.Url("/a?"), "a=1");
  clients::Http(peer.Url("/b?x=1"), "a=1");  // not inspected: a second "?"
  clients::Http(peer.Url("/c"), "");
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/a?&a=1");
  EXPECT_EQ(reqs[1].target, "/b?x=1?a=1");
  EXPECT_EQ(reqs[2].target, "/c");
}

TEST(Http, HeadersAreCanonicalAndReplaceTheContentType) {
  Peer peer;
  clients::Http(peer.Url("/h"), "{}", "json",
                {{"content-type", "text/plain"}, {"x-api-key", "k1"}, {"AUTHORIZATION", "t"}});
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Building a std::map keeps only the first value of each name. That is why the test checks the
  // Content-Type count and All() separately.
  std::map<std::string, std::string> sent(reqs[0].headers.begin(), reqs[0].headers.end());
  EXPECT_EQ(sent["X-Api-Key"], "k1");
  EXPECT_EQ(sent["Authorization"], "t");
  EXPECT_EQ(reqs[0].All("content-type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(sent.count("Content-Type"), 1u);
}

// A CR or LF in a header value makes Http send nothing and return the empty text.
TEST(Http, HeaderThatWouldSplitTheRequestIsNotSent) {
  Peer peer;
  EXPECT_EQ(clients::Http(peer.Url("/x"), "", "", {{"x-a", "1\r\nInjected: yes"}}), "");
  EXPECT_TRUE(peer.Requests().empty());
}

TEST(Http, ErrorStatusStillReturnsTheBody) {
  Peer peer([](const Request&) { return Answer(500, "server trouble"); });
  EXPECT_EQ(clients::Http(peer.Url("/e")), "server trouble");
}

// The Location is relative, so Http must resolve it against the peer's own address.
TEST(Http, FollowsRedirects) {
  Peer peer([](const Request& r) {
    if (r.target == "/final") return Answer(200, "arrived");
    return Answer(302, "", "Location: /final\r\n");
  });
  EXPECT_EQ(clients::Http(peer.Url("/start")), "arrived");
}

TEST(Http, FailuresGiveTheEmptyText) {
  int port;
  {
    Peer closed;  // a port that was just listening and no longer is
    port = std::stoi(closed.Url("").substr(std::string("http://127.0.0.1:").size()));
  }
  EXPECT_EQ(clients::Http("http://127.0.0.1:" + std::to_string(port) + "/"), "");
  EXPECT_EQ(clients::Http("not a url"), "");
  EXPECT_EQ(clients::Http("file:///etc/hostname"), "");
  EXPECT_EQ(clients::Http(""), "");

  Peer endless([](const Request&) { return Silence(); });
  Peer loop([](const Request&) { return Answer(302, "", "Location: /again\r\n"); });
  // Silence never answers, so only Http's last argument, its time bound, can end this call.
  EXPECT_EQ(clients::Http(endless.Url("/slow"), "", "", {}, 1), "");
  EXPECT_EQ(clients::Http(loop.Url("/again")), "");  // more than 10 redirects
}

// The first letter and each letter after '-' become upper case, and the rest become lower case.
TEST(Http, CanonicalHeaderNames) {
  EXPECT_EQ(clients::CanonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(clients::CanonicalHeaderName("x-API-key"), "X-Api-Key");
  EXPECT_EQ(clients::CanonicalHeaderName("etag"), "Etag");
}

}  // namespace
