/*
 * Sets up visitor/agent chat pairs on real sockets and gives the load tools their shared helpers.
 * Page drives one WebSocket and Client drives one keep-alive HTTP connection; both run callback
 * chains on the single shared io_context. Each Pair holds these objects and steps through agent
 * page, log-in, agent bind, visitor arrival, visitor page and visitor bind, ending each step in
 * either the next step or Fail. SetupPairs keeps a bounded number of pairs in set-up and counts
 * outcomes in file-level counters. RunFor, Percentile, CpuSeconds and CpuWindow help the callers
 * measure once the pairs are ready.
 */
#include "chat_common.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace chatbench {

SetupOptions setup_opt;
// One thread runs this context; every handler in the program shares it, so the counters below need
// no locking.
net::io_context ioc(1);

namespace {

// Each pair adds one to exactly one of these when it settles; SetupPairs waits until they sum to
// the pair count.
int ready_count = 0, setup_failed = 0;
long login_retries = 0;
// Keeps only the first failure's text, for the setup_error line.
std::string first_setup_error;
const std::string kBusy = "服务繁忙，请稍后再试";
// A log-in answered busy is tried again this often, half a second apart.
constexpr int kLoginTries = 240;

// Percent-encodes every byte except letters, digits and "-_.~", so a multibyte UTF-8 character
// becomes one %XX per byte; "a b&c" becomes "a%20b%26c".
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

// Reads a JSON string or integer as text; any other kind, such as null, a double or a bool, gives
// an empty string.
std::string Text(const json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  return {};
}

net::ip::address_v4 Source(int i) {
  return net::ip::make_address_v4("127.0.0." + std::to_string(2 + i % 8));
}

// Splits a comma list into ports and skips empty items, so "8080,,8081" gives {8080, 8081}; an
// item atoi cannot read becomes port 0.
std::vector<unsigned short> Ports(const std::string& list) {
  std::vector<unsigned short> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(static_cast<unsigned short>(std::atoi(item.c_str())));
  return out;
}

// Pair i's endpoint among `ports`, round robin; --port when there are none.
tcp::endpoint Endpoint(const std::vector<unsigned short>& ports, int i) {
  // With ports {A, B}, pair 3 gets B and pair 4 gets A.
  unsigned short port = ports.empty() ? setup_opt.port : ports[i % ports.size()];
  return tcp::endpoint(net::ip::make_address("127.0.0.1"), port);
}

}  // namespace

// Returning false lets each tool try its own flags on the same key.
bool SetupFlag(const std::string& k, const std::string& v) {
  if (k == "--port")
    setup_opt.port = static_cast<unsigned short>(std::atoi(v.c_str()));
  else if (k == "--pairs")
    setup_opt.pairs = std::atoi(v.c_str());
  else if (k == "--setup-inflight")
    setup_opt.setup_inflight = std::atoi(v.c_str());
  else if (k == "--password")
    setup_opt.password = v;
  else if (k == "--visitor-ports")
    setup_opt.visitor_ports = Ports(v);
  else if (k == "--agent-ports")
    setup_opt.agent_ports = Ports(v);
  else
    return false;
  return true;
}

// Only values are encoded; keys go in as given. {{"a","x y"},{"b","1"}} gives "a=x%20y&b=1".
std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += k + "=" + Encode(v);
  }
  return out;
}

// Accepts a numeric or string "code"; a missing key, a non-object answer or another type gives -1,
// which never equals 200.
int Code(const json::value& v) {
  try {
    const json::value& c = v.at("code");
    if (c.is_int64()) return static_cast<int>(c.as_int64());
    if (c.is_string()) return std::atoi(c.as_string().c_str());
  } catch (...) {
  }
  return -1;
}

// Empty when the answer has no "msg" or it is not text.
std::string Msg(const json::value& v) {
  try {
    return Text(v.at("msg"));
  } catch (...) {
    return {};
  }
}

// One WebSocket page: learns its client id from the join frame, then hands
// every later frame to on_frame.
class Page : public std::enable_shared_from_this<Page> {
 public:
  using FrameFn = std::function<void(const std::string&)>;
  // ws_ is built on the shared io_context; src picks the source address through Source.
  Page(int src, tcp::endpoint ep) : ws_(ioc), src_(src), ep_(ep) {}

  // Every failure before the join frame reaches on_join with an empty client id. Each async
  // handler captures shared_from_this, which keeps the page alive while an operation is pending,
  // so a Page must be owned by a shared_ptr before Open.
  void Open(std::function<void(std::string err, std::string cid)> on_join, FrameFn on_frame) {
    on_join_ = std::move(on_join);
    on_frame_ = std::move(on_frame);
    auto& s = ws_.next_layer();
    beast::error_code ec;
    s.open(tcp::v4(), ec);
    // Port 0 lets the kernel pick an ephemeral port on the chosen source address.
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
  // One read is outstanding at a time; each handler starts the next read, so the loop ends only on
  // a read error.
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        // After the join, a read error ends the loop without a report, and the pair simply gets no
        // more frames.
        if (self->cid_.empty()) self->on_join_("ws read: " + ec.message(), "");
        return;
      }
      std::string frame = beast::buffers_to_string(self->buf_.data());
      // The buffer is emptied whole, because each async_read fills it with exactly one message.
      self->buf_.consume(self->buf_.size());
      if (self->cid_.empty()) {
        try {
          json::value v = json::parse(frame);
          // A keep-alive round may reach a page before its join frame does.
          if (Text(v.at("type")) == "ping") return self->Read();
          self->cid_ = Text(v.at("clientid"));
        } catch (...) {
        }
        // A frame that is not JSON or lacks a client id fails the join, and the return stops the
        // read loop.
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
  // src picks the source address through Source; every request of this client goes to ep.
  Client(int src, tcp::endpoint ep) : sock_(ioc), src_(src), ep_(ep) {}

  // req_ and done_ are overwritten on each call, so a second Post before the first answer replaces
  // the pending callback.
  void Post(const std::string& path, const std::string& body, Done done) {
    req_ = {http::verb::post, path, 11};
    req_.set(http::field::host, "127.0.0.1");
    req_.set(http::field::content_type, "application/x-www-form-urlencoded");
    req_.keep_alive(true);
    req_.body() = body;
    req_.prepare_payload();
    done_ = std::move(done);
    // last_answer_ starts at the clock's epoch, but a socket that is not yet open skips this test.
    // buf_ is cleared so bytes left from the old connection are not parsed as the next answer.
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
      // The response is reset first, because the parser fills the message object it is given and
      // would otherwise carry the last answer's fields.
      self->res_ = {};
      http::async_read(self->sock_, self->buf_, self->res_, [self](beast::error_code ec, size_t) {
        if (ec) return self->Broken("http read: " + ec.message());
        // Only a complete answer refreshes the idle clock, which decides whether the next Post
        // reconnects.
        self->last_answer_ = Clock::now();
        json::value v;
        try {
          v = json::parse(self->res_.body());
        } catch (...) {
          // A body that is not JSON is reported as an error, but the socket stays open for the
          // next request.
          return self->done_("not JSON: " + self->res_.body().substr(0, 200), {});
        }
        self->done_("", std::move(v));
      });
    });
  }

  // Closing the socket makes the next Post connect anew.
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

Pair::Pair(int i, tcp::endpoint visitor_ep, tcp::endpoint agent_ep)
    : id_(std::to_string(i)),
      http_(std::make_shared<Client>(i, visitor_ep)),
      // The agent's own requests go where its page is; on one process they
      // share the visitor's connection.
      agent_http_(agent_ep == visitor_ep ? http_ : std::make_shared<Client>(i, agent_ep)),
      agent_(std::make_shared<Page>(i, agent_ep)),
      visitor_(std::make_shared<Page>(i + 1, visitor_ep)) {}

// Agent page, log-in, agent bind, visitor arrival, visitor page, visitor bind.
void Pair::Setup(std::function<void()> settled) {
  // Each step ends either in the next step or in Fail, and both the last bind and Fail call
  // settled_.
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

// Runs next only on a transport success with code 200; anything else fails the pair, and the
// answer is serialized and cut to 300 characters.
void Pair::Call(const std::shared_ptr<Client>& client, const std::string& path,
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
void Pair::Login(int tries) {
  auto self = shared_from_this();
  agent_http_->Post(
      "/business/user/login",
      Form({{"username", "bench_" + id_},
            {"password", setup_opt.password},
            {"client_id", agent_cid_}}),
      [self, tries](std::string err, json::value v) {
        // Only the busy reply is retried. With 240 tries half a second apart, an agent waits up to
        // about two minutes before its busy answer fails the pair.
        if (err.empty() && Code(v) == 400 && Msg(v) == kBusy && tries < kLoginTries) {
          ++login_retries;
          // The handler captures the timer's shared_ptr, which keeps the timer alive until it
          // fires.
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

void Pair::LoggedIn(json::value v) {
  std::string token;
  try {
    // A missing token leaves the string empty, and the bind is still sent with it.
    token = Text(v.at("data").at("token"));
  } catch (...) {
  }
  // An agent's page is bound with the agent's own session token.
  Call(agent_http_, "/business/user/bindws",
       {{"myid", id_}, {"my_type", "1"}, {"client_id", agent_cid_}, {"token", token}},
       [self = shared_from_this()](json::value) { self->Arrive(); });
}

void Pair::Arrive() {
  auto self = shared_from_this();
  // visiter_id 0 asks the server for a new visitor of configuration and tenant id_; its id is
  // required, and its token is used only when present.
  Call(http_, "/chat/message/getvisiter",
       {{"visiter_id", "0"}, {"config_id", id_}, {"business_id", id_}}, [self](json::value v) {
         try {
           auto& data = v.at("data").as_object();
           self->visiter_id_ = Text(data.at("id"));
           if (auto* t = data.if_contains("visiter_token")) self->visiter_token_ = Text(*t);
         } catch (...) {
         }
         if (self->visiter_id_.empty()) return self->Fail("getvisiter: no id");
         // Frames on the visitor's page are ignored; only the agent's socket is read for pushes.
         self->visitor_->Open(
             [self](std::string err, std::string cid) {
               if (!err.empty()) return self->Fail(err);
               self->visitor_cid_ = cid;
               auto fields = self->WithToken({{"myid", self->visiter_id_},
                                              {"my_type", "0"},
                                              {"client_id", self->visitor_cid_}});
               // Only a successful visitor bind marks the pair ready and counts it in ready_count.
               self->Call(self->http_, "/business/user/bindws", fields, [self](json::value) {
                 self->ready_ = true;
                 ++ready_count;
                 self->settled_();
               });
             },
             [](const std::string&) {});
       });
}

// The text "bench <id> <seq>" is what OnAgentFrame later searches for to match the push to seq.
void Pair::Send(long seq, Answer done) {
  auto fields = WithToken({{"client_id", visitor_cid_},
                           {"visiter_id", visiter_id_},
                           {"business_user_id", id_},
                           {"business_chat_id", id_},
                           {"party_client_id", agent_cid_},
                           {"message_type", "text"},
                           {"message", "bench " + id_ + " " + std::to_string(seq)}});
  http_->Post("/chat/message/sendcustomer", Form(fields),
              [done = std::move(done)](std::string err, json::value v) {
                // Any client error, whether a socket failure or an answer that is not JSON, is
                // reported as broken; a JSON answer with another code is a plain failure "<code>
                // <msg>".
                if (!err.empty()) return done(false, true, err);
                if (Code(v) == 200) return done(true, false, {});
                done(false, false, std::to_string(Code(v)) + " " + Msg(v));
              });
}

std::vector<std::pair<std::string, std::string>> Pair::WithToken(
    std::vector<std::pair<std::string, std::string>> f) {
  // Adds the visitor token only when getvisiter returned one.
  if (!visiter_token_.empty()) f.emplace_back("visiter_token", visiter_token_);
  return f;
}

void Pair::OnAgentFrame(const std::string& frame) {
  // The time is taken before the frame is scanned, so the scan is not part of the latency.
  auto now = Clock::now();
  // Only the chat pushes ("type":"text") carry our body; notices are skipped.
  if (!on_push_ || frame.find("\"type\":\"text\"") == std::string::npos) return;
  // The leading quote keeps pair 5 from matching "bench 15 3": its head "\"bench 5 " is not found
  // there.
  std::string head = "\"bench " + id_ + " ";
  size_t at = frame.find(head);
  if (at == std::string::npos) return;
  const char* p = frame.c_str() + at + head.size();
  char* end = nullptr;
  long seq = std::strtol(p, &end, 10);
  // The digits must be followed directly by the closing quote; "bench 5 17\"" yields seq 17,
  // anything else is dropped.
  if (end == p || *end != '"') return;
  on_push_(seq, now);
}

// Counts the pair as failed and still settles it, so its set-up slot goes to the next pair.
void Pair::Fail(const std::string& err) {
  ++setup_failed;
  if (first_setup_error.empty()) first_setup_error = err;
  settled_();
}

// Builds every pair first, then keeps at most setup_inflight of them in set-up at once.
std::vector<std::shared_ptr<Pair>> SetupPairs() {
  std::vector<std::shared_ptr<Pair>> pairs;
  int cross = 0;
  for (int i = 1; i <= setup_opt.pairs; ++i) {
    auto visitor = Endpoint(setup_opt.visitor_ports, i), agent = Endpoint(setup_opt.agent_ports, i);
    // A pair counts as cross when its two endpoints differ.
    cross += visitor != agent;
    pairs.push_back(std::make_shared<Pair>(i, visitor, agent));
  }

  size_t next = 0;
  std::function<void()> launch = [&] {
    if (next >= pairs.size()) return;
    // Each settled pair posts launch again instead of calling it, so a new set-up starts from a
    // fresh handler rather than deep inside the old pair's callbacks. With 100 pairs and 32 in
    // flight, pair 33 starts when the first pair settles.
    pairs[next++]->Setup([&] { net::post(ioc, launch); });
  };
  auto t0 = Clock::now();
  for (int i = 0; i < setup_opt.setup_inflight; ++i) net::post(ioc, launch);
  // Each agent logs in once, and a log-in checks a memory-hard password hash:
  // a thousand of them take minutes on a loaded host.
  auto deadline = t0 + std::chrono::seconds(600);
  // Waits until every pair is ready or failed, or until the deadline, checking every 50 ms.
  while (ready_count + setup_failed < setup_opt.pairs && Clock::now() < deadline)
    RunFor(std::chrono::milliseconds(50));
  std::printf(
      "pairs=%d\ncross_pairs=%d\nready=%d\nsetup_failed=%d\nsetup_seconds=%.1f\n"
      "login_retries=%ld\n",
      setup_opt.pairs, cross, ready_count, setup_failed,
      std::chrono::duration<double>(Clock::now() - t0).count(), login_retries);
  if (!first_setup_error.empty()) std::printf("setup_error=%s\n", first_setup_error.c_str());
  std::fflush(stdout);
  return pairs;
}

void RunFor(std::chrono::duration<double> d) {
  // Zero or a negative duration runs nothing.
  if (d.count() <= 0) return;
  // run_for leaves the context stopped once it runs out of work, and restart lets the next call
  // run it again.
  ioc.restart();
  ioc.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return -1;
  // The rank is rounded to the nearest index: with 101 samples and p = 0.99, k = 99; with 10
  // samples and p = 0.5, k = 5. min keeps k in range for p up to 1.
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

double CpuSeconds(int pid) {
  if (pid <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return -1;
  // The command name, in parentheses, may hold spaces: fields count from
  // after its closing parenthesis (field 3, the state, comes first).
  size_t close = stat.rfind(')');
  // Without a closing parenthesis, the line cannot be split into fields.
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Field 14 is utime and field 15 is stime, both in clock ticks; a line that ends before field 15
  // fails the stream and gives -1.
  for (int n = 3; n <= 15 && in >> field; ++n) {
    if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (!in) return -1;
  // Ticks become seconds by dividing by the kernel's clock-tick rate, so 250 ticks at 100 per
  // second give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resetting both samples to -1 first means that a missing pid, an unread sample or a timer that
// never fires reads as not measured.
void CpuWindow::Arm(int pid, Clock::time_point start, Clock::time_point end) {
  *start_cpu_ = *end_cpu_ = -1;
  if (pid <= 0) return;
  // The sample slots are shared_ptrs captured by the handlers, so the values arrive after Arm
  // returns and PerMessageUs reads them later.
  auto sample = [pid](Clock::time_point at, std::shared_ptr<double> into) {
    auto t = std::make_shared<net::steady_timer>(ioc, at);
    t->async_wait([t, pid, into](beast::error_code ec) {
      // A cancelled or failed wait leaves the slot at -1.
      if (!ec) *into = CpuSeconds(pid);
    });
  };
  sample(start, start_cpu_);
  sample(end, end_cpu_);
}

double CpuWindow::PerMessageUs(long messages) const {
  if (*start_cpu_ < 0 || *end_cpu_ < 0 || messages <= 0) return -1;
  // CPU seconds are scaled to microseconds per message: 3 s of CPU over 30000 messages gives 100
  // µs.
  return (*end_cpu_ - *start_cpu_) * 1e6 / static_cast<double>(messages);
}

}  // namespace chatbench
