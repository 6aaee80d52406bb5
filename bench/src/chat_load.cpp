// Chat path: N visitor/agent pairs on real sockets. Each agent logs in and
// binds its WebSocket; each visitor arrives (Getvisiter), binds its own
// WebSocket and then sends with Sendcustomer in a closed loop over one
// keep-alive HTTP connection. The latency is taken from the moment the request
// is written to the moment the push is read on the agent's socket.
//
//   bench_chat --port P --pairs N [--warmup 3] [--seconds 15] [--setup-inflight 32]
//              [--password benchpass] [--visitor-ports P1,P2] [--agent-ports P2,P1]
//
// Uses tenant, chat configuration and agent i (username bench_i) for
// i = 1..N, as bench/run seeds them. Prints "key=value" lines.
//
// Several server processes joined into one hub: pair i talks to the i-th port
// of --visitor-ports (round robin) for the visitor's page and requests, and
// to the i-th of --agent-ports for the agent's page, log-in and binding. Both
// lists default to --port; "A,B" and "B,A" put every pair's two pages on
// different processes, "A,B" and "A,B" on the same one.
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  unsigned short port = 8080;
  int pairs = 100;
  int warmup = 3;
  int seconds = 15;
  int setup_inflight = 32;
  std::string password = "benchpass";
  std::vector<unsigned short> visitor_ports, agent_ports;
};

Options opt;
net::io_context ioc(1);

std::vector<unsigned short> Ports(const std::string& list) {
  std::vector<unsigned short> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(static_cast<unsigned short>(std::atoi(item.c_str())));
  return out;
}

// Measurement window: counted only between these two instants.
Clock::time_point window_start, window_end;
bool sending = false;
long sent_ok = 0, sent_failed = 0, pushes = 0;
std::vector<double> latencies_ms;
std::map<std::string, long> failures;  // answer code + message -> count
int ready = 0, setup_failed = 0;
long login_retries = 0;
const std::string kBusy = "服务繁忙，请稍后再试";
// A log-in answered busy is tried again this often, half a second apart.
constexpr int kLoginTries = 240;
std::string first_setup_error;

bool InWindow(Clock::time_point t) {
  return t >= window_start && t < window_end;
}

std::string Encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += k + "=" + Encode(v);
  }
  return out;
}

std::string Text(const json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  return {};
}

net::ip::address_v4 Source(int i) {
  return net::ip::make_address_v4("127.0.0." + std::to_string(2 + i % 8));
}

// One WebSocket page: learns its client id from the join frame, then hands
// every later frame to on_frame.
class Page : public std::enable_shared_from_this<Page> {
 public:
  using FrameFn = std::function<void(const std::string&)>;
  Page(int src, tcp::endpoint ep) : ws_(ioc), src_(src), ep_(ep) {}

  void Open(std::function<void(std::string err, std::string cid)> on_join, FrameFn on_frame) {
    on_join_ = std::move(on_join);
    on_frame_ = std::move(on_frame);
    auto& s = ws_.next_layer();
    beast::error_code ec;
    s.open(tcp::v4(), ec);
    if (!ec) s.bind(tcp::endpoint(Source(src_), 0), ec);
    if (ec) return on_join_("ws bind: " + ec.message(), "");
    s.async_connect(ep_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->on_join_("ws connect: " + ec.message(), "");
      self->ws_.next_layer().set_option(tcp::no_delay(true));
      self->ws_.async_handshake("127.0.0.1", "/ws", [self](beast::error_code ec) {
        if (ec) return self->on_join_("ws handshake: " + ec.message(), "");
        self->Read();
      });
    });
  }

 private:
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        if (self->cid_.empty()) self->on_join_("ws read: " + ec.message(), "");
        return;
      }
      std::string frame = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      if (self->cid_.empty()) {
        try {
          json::value v = json::parse(frame);
          // A keep-alive round may reach a page before its join frame does.
          if (Text(v.at("type")) == "ping") return self->Read();
          self->cid_ = Text(v.at("clientid"));
        } catch (...) {
        }
        if (self->cid_.empty()) return self->on_join_("no join frame: " + frame, "");
        self->on_join_("", self->cid_);
      } else {
        self->on_frame_(frame);
      }
      self->Read();
    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  int src_;
  tcp::endpoint ep_;
  std::string cid_;
  std::function<void(std::string, std::string)> on_join_;
  FrameFn on_frame_;
};

// One keep-alive HTTP connection that carries one request at a time. Like a
// browser, it does not reuse a connection that sat idle long enough for the
// server to have closed it (set-up of a thousand pairs takes longer than the
// server's idle time): it connects anew.
class Client : public std::enable_shared_from_this<Client> {
 public:
  using Done = std::function<void(std::string err, json::value answer)>;
  Client(int src, tcp::endpoint ep) : sock_(ioc), src_(src), ep_(ep) {}

  void Post(const std::string& path, const std::string& body, Done done) {
    req_ = {http::verb::post, path, 11};
    req_.set(http::field::host, "127.0.0.1");
    req_.set(http::field::content_type, "application/x-www-form-urlencoded");
    req_.keep_alive(true);
    req_.body() = body;
    req_.prepare_payload();
    done_ = std::move(done);
    if (sock_.is_open() && Clock::now() - last_answer_ > kReuseIdle) {
      beast::error_code ec;
      sock_.close(ec);
      buf_.clear();
    }
    if (!sock_.is_open()) {
      beast::error_code ec;
      sock_.open(tcp::v4(), ec);
      if (!ec) sock_.bind(tcp::endpoint(Source(src_), 0), ec);
      if (ec) return done_("http bind: " + ec.message(), {});
      sock_.async_connect(ep_, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->done_("http connect: " + ec.message(), {});
        self->sock_.set_option(tcp::no_delay(true));
        self->Write();
      });
      return;
    }
    Write();
  }

 private:
  void Write() {
    http::async_write(sock_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Broken("http write: " + ec.message());
      self->res_ = {};
      http::async_read(self->sock_, self->buf_, self->res_, [self](beast::error_code ec, size_t) {
        if (ec) return self->Broken("http read: " + ec.message());
        self->last_answer_ = Clock::now();
        json::value v;
        try {
          v = json::parse(self->res_.body());
        } catch (...) {
          return self->done_("not JSON: " + self->res_.body().substr(0, 200), {});
        }
        self->done_("", std::move(v));
      });
    });
  }

  void Broken(std::string err) {
    beast::error_code ec;
    sock_.close(ec);
    done_(std::move(err), {});
  }

  // Well under the server's idle time (60 s by default).
  static constexpr auto kReuseIdle = std::chrono::seconds(20);

  tcp::socket sock_;
  int src_;
  tcp::endpoint ep_;
  Clock::time_point last_answer_{};
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  Done done_;
};

int Code(const json::value& v) {
  try {
    const json::value& c = v.at("code");
    if (c.is_int64()) return static_cast<int>(c.as_int64());
    if (c.is_string()) return std::atoi(c.as_string().c_str());
  } catch (...) {
  }
  return -1;
}

std::string Msg(const json::value& v) {
  try {
    return Text(v.at("msg"));
  } catch (...) {
    return {};
  }
}

class Pair : public std::enable_shared_from_this<Pair> {
 public:
  Pair(int i, tcp::endpoint visitor_ep, tcp::endpoint agent_ep)
      : i_(i),
        id_(std::to_string(i)),
        http_(std::make_shared<Client>(i, visitor_ep)),
        // The agent's own requests go where its page is; with one process
        // they share the visitor's connection, as they always did.
        agent_http_(agent_ep == visitor_ep ? http_ : std::make_shared<Client>(i, agent_ep)),
        agent_(std::make_shared<Page>(i, agent_ep)),
        visitor_(std::make_shared<Page>(i + 1, visitor_ep)) {}

  // Agent page, log-in, agent bind, visitor arrival, visitor page, visitor bind.
  void Setup(std::function<void()> settled) {
    settled_ = std::move(settled);
    auto self = shared_from_this();
    agent_->Open(
        [self](std::string err, std::string cid) {
          if (!err.empty()) return self->Fail(err);
          self->agent_cid_ = cid;
          self->Login();
        },
        [self](const std::string& f) { self->OnAgentFrame(f); });
  }

 private:
  void Call(const std::string& path, std::vector<std::pair<std::string, std::string>> fields,
            std::function<void(json::value)> next) {
    Call(http_, path, std::move(fields), std::move(next));
  }

  void Call(const std::shared_ptr<Client>& client, const std::string& path,
            std::vector<std::pair<std::string, std::string>> fields,
            std::function<void(json::value)> next) {
    client->Post(path, Form(fields),
                 [self = shared_from_this(), path, next](std::string err, json::value v) {
                   if (!err.empty()) return self->Fail(path + ": " + err);
                   if (Code(v) != 200)
                     return self->Fail(path + ": " + json::serialize(v).substr(0, 300));
                   next(std::move(v));
                 });
  }

  // The server checks a few password hashes at a time and answers the rest
  // busy ("服务繁忙，请稍后再试"), as it may while a thousand agents log in at
  // once: like a person, the pair tries again a little later.
  void Login(int tries = 0) {
    auto self = shared_from_this();
    agent_http_->Post(
        "/business/user/login",
        Form({{"username", "bench_" + id_}, {"password", opt.password}, {"client_id", agent_cid_}}),
        [self, tries](std::string err, json::value v) {
          if (err.empty() && Code(v) == 400 && Msg(v) == kBusy && tries < kLoginTries) {
            ++login_retries;
            auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(500));
            return timer->async_wait(
                [self, tries, timer](beast::error_code) { self->Login(tries + 1); });
          }
          if (!err.empty()) return self->Fail("/business/user/login: " + err);
          if (Code(v) != 200)
            return self->Fail("/business/user/login: " + json::serialize(v).substr(0, 300));
          self->LoggedIn(std::move(v));
        });
  }

  void LoggedIn(json::value v) {
    std::string token;
    try {
      token = Text(v.at("data").at("token"));
    } catch (...) {
    }
    // An agent's page is bound with the agent's own session token.
    Call(agent_http_, "/business/user/bindws",
         {{"myid", id_}, {"my_type", "1"}, {"client_id", agent_cid_}, {"token", token}},
         [self = shared_from_this()](json::value) { self->Arrive(); });
  }

  void Arrive() {
    auto self = shared_from_this();
    Call("/chat/message/getvisiter",
         {{"visiter_id", "0"}, {"config_id", id_}, {"business_id", id_}}, [self](json::value v) {
           try {
             auto& data = v.at("data").as_object();
             self->visiter_id_ = Text(data.at("id"));
             if (auto* t = data.if_contains("visiter_token")) self->visiter_token_ = Text(*t);
           } catch (...) {
           }
           if (self->visiter_id_.empty()) return self->Fail("getvisiter: no id");
           self->visitor_->Open(
               [self](std::string err, std::string cid) {
                 if (!err.empty()) return self->Fail(err);
                 self->visitor_cid_ = cid;
                 auto fields = self->WithToken({{"myid", self->visiter_id_},
                                                {"my_type", "0"},
                                                {"client_id", self->visitor_cid_}});
                 self->Call("/business/user/bindws", fields, [self](json::value) {
                   self->ready_ = true;
                   ++ready;
                   self->settled_();
                 });
               },
               [](const std::string&) {});
         });
  }

 public:
  void Send() {
    if (!sending || !ready_) return;
    ++seq_;
    std::string body = "bench " + id_ + " " + std::to_string(seq_);
    auto fields = WithToken({{"client_id", visitor_cid_},
                             {"visiter_id", visiter_id_},
                             {"business_user_id", id_},
                             {"business_chat_id", id_},
                             {"party_client_id", agent_cid_},
                             {"message_type", "text"},
                             {"message", body}});
    sent_at_ = Clock::now();
    pending_seq_ = seq_;
    http_->Post("/chat/message/sendcustomer", Form(fields),
                [self = shared_from_this()](std::string err, json::value v) {
                  auto now = Clock::now();
                  bool counted = InWindow(now);
                  if (err.empty() && Code(v) == 200) {
                    if (counted) ++sent_ok;
                  } else {
                    if (counted) ++sent_failed;
                    ++failures[err.empty() ? std::to_string(Code(v)) + " " + Msg(v) : err];
                    if (!err.empty()) return;  // the connection is gone: this pair stops
                  }
                  self->Send();
                });
  }

 private:
  std::vector<std::pair<std::string, std::string>> WithToken(
      std::vector<std::pair<std::string, std::string>> f) {
    if (!visiter_token_.empty()) f.emplace_back("visiter_token", visiter_token_);
    return f;
  }

  void OnAgentFrame(const std::string& frame) {
    auto now = Clock::now();
    // Only the chat pushes ("type":"text") carry our body; notices are skipped.
    if (frame.find("\"type\":\"text\"") == std::string::npos) return;
    std::string want = "\"bench " + id_ + " " + std::to_string(pending_seq_) + "\"";
    if (frame.find(want) == std::string::npos) return;
    if (InWindow(now)) {
      ++pushes;
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - sent_at_).count());
    }
  }

  void Fail(const std::string& err) {
    ++setup_failed;
    if (first_setup_error.empty()) first_setup_error = err;
    settled_();
  }

  int i_;
  std::string id_;
  std::shared_ptr<Client> http_, agent_http_;
  std::shared_ptr<Page> agent_, visitor_;
  std::string agent_cid_, visitor_cid_, visiter_id_, visiter_token_;
  std::function<void()> settled_;
  bool ready_ = false;
  long seq_ = 0, pending_seq_ = 0;
  Clock::time_point sent_at_;
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return -1;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

void RunFor(std::chrono::duration<double> d) {
  ioc.restart();
  ioc.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port")
      opt.port = static_cast<unsigned short>(std::atoi(v.c_str()));
    else if (k == "--pairs")
      opt.pairs = std::atoi(v.c_str());
    else if (k == "--warmup")
      opt.warmup = std::atoi(v.c_str());
    else if (k == "--seconds")
      opt.seconds = std::atoi(v.c_str());
    else if (k == "--setup-inflight")
      opt.setup_inflight = std::atoi(v.c_str());
    else if (k == "--password")
      opt.password = v;
    else if (k == "--visitor-ports")
      opt.visitor_ports = Ports(v);
    else if (k == "--agent-ports")
      opt.agent_ports = Ports(v);
  }
  if (opt.visitor_ports.empty()) opt.visitor_ports = {opt.port};
  if (opt.agent_ports.empty()) opt.agent_ports = {opt.port};
  auto endpoint = [](const std::vector<unsigned short>& ports, int i) {
    return tcp::endpoint(net::ip::make_address("127.0.0.1"), ports[i % ports.size()]);
  };

  std::vector<std::shared_ptr<Pair>> pairs;
  int cross = 0;
  for (int i = 1; i <= opt.pairs; ++i) {
    auto v = endpoint(opt.visitor_ports, i), a = endpoint(opt.agent_ports, i);
    cross += v != a;
    pairs.push_back(std::make_shared<Pair>(i, v, a));
  }
  std::printf("cross_pairs=%d\n", cross);

  // Setup with a bounded number of pairs in flight.
  size_t next = 0;
  std::function<void()> launch = [&] {
    if (next >= pairs.size()) return;
    pairs[next++]->Setup([&] { net::post(ioc, launch); });
  };
  auto t0 = Clock::now();
  for (int i = 0; i < opt.setup_inflight; ++i) net::post(ioc, launch);
  // Each agent logs in once, and a log-in checks a memory-hard password hash:
  // a thousand of them take minutes on a loaded host.
  auto setup_deadline = t0 + std::chrono::seconds(600);
  while (ready + setup_failed < opt.pairs && Clock::now() < setup_deadline)
    RunFor(std::chrono::milliseconds(50));
  std::printf("pairs=%d\nready=%d\nsetup_failed=%d\nsetup_seconds=%.1f\nlogin_retries=%ld\n",
              opt.pairs, ready, setup_failed,
              std::chrono::duration<double>(Clock::now() - t0).count(), login_retries);
  if (!first_setup_error.empty()) std::printf("setup_error=%s\n", first_setup_error.c_str());
  std::fflush(stdout);
  if (ready == 0) return 1;

  window_start = Clock::now() + std::chrono::seconds(opt.warmup);
  window_end = window_start + std::chrono::seconds(opt.seconds);
  sending = true;
  // Only pairs that finished their setup send (a failed one never got ready).
  for (auto& p : pairs) p->Send();
  RunFor(window_end - Clock::now());
  sending = false;
  // Let in-flight answers come back so their sockets are not torn mid-request.
  RunFor(std::chrono::milliseconds(500));

  double secs = opt.seconds;
  std::printf("messages=%ld\nfailed=%ld\nmessages_per_s=%.0f\npushes=%ld\n", sent_ok, sent_failed,
              sent_ok / secs, pushes);
  std::printf("p50_ms=%.2f\np99_ms=%.2f\n", Percentile(latencies_ms, 0.50),
              Percentile(latencies_ms, 0.99));
  for (auto& [k, n] : failures) std::printf("failure=%ld x %s\n", n, k.c_str());
  std::fflush(stdout);
  std::_Exit(0);
}
