#include "web/ws/session.h"

#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hub/hub.h"
#include "utils/guard.h"
#include "utils/settings.h"
#include "web/answer.h"
#include "web/ws/frame.h"
#include "web/ws/limits.h"
#include "web/ws/origin.h"
#include "web/ws/out_queue.h"

namespace web::ws {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
// The io_context's own executor: a socket of this type is a pointer smaller
// than one on any_io_executor, and tens of thousands of them stay open.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

using Clock = std::chrono::steady_clock;

// Close status codes this side sends.
constexpr uint16_t kGoingAway = 1001;
constexpr uint16_t kProtocolError = 1002;
constexpr uint16_t kPolicyViolation = 1008;
constexpr uint16_t kTooBig = 1009;

// What one wake-up of a reader may do before its thread serves the other
// connections again, whatever the frames are (pings and empty fragments too).
constexpr int kFramesPerWake = 64;
constexpr uint64_t kBytesPerWake = 64 * 1024;

// The answer to an upgrade request, with the checks the handshake has always
// made; `accepted` is false when the answer refuses it.
Response HandshakeAnswer(const http::request<http::string_body>& req, bool& accepted) {
  accepted = false;
  auto bad = [](std::string_view why) { return PlainAnswer(http::status::bad_request, why); };
  auto has_token = [&](http::field f, std::string_view token) {
    auto it = req.find(f);
    return it != req.end() && http::token_list{it->value()}.exists(token);
  };
  if (req.version() != 11) return bad("bad HTTP version");
  if (req.method() != http::verb::get) return bad("bad method");
  if (!req.count(http::field::host)) return bad("no Host");
  if (!has_token(http::field::connection, "upgrade")) return bad("no Connection upgrade");
  if (!has_token(http::field::upgrade, "websocket")) return bad("no Upgrade websocket");
  auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end()) return bad("no Sec-WebSocket-Key");
  if (key->value().empty() || key->value().size() > 24) return bad("bad Sec-WebSocket-Key");
  auto version = req.find(http::field::sec_websocket_version);
  if (version == req.end()) return bad("no Sec-WebSocket-Version");
  if (version->value() != "13") {
    Response res = PlainAnswer(http::status::upgrade_required, "bad Sec-WebSocket-Version");
    res.set(http::field::sec_websocket_version, "13");
    return res;
  }
  accepted = true;
  // No extension is offered: frames travel uncompressed, so no connection
  // keeps deflate state.
  Response res(http::status::switching_protocols, 11);
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::connection, "upgrade");
  res.set(http::field::sec_websocket_accept,
          AcceptKey(std::string_view(key->value().data(), key->value().size())));
  return res;
}

class Session;

// Set once by a stop: upgrades are refused and new connections close at once.
std::atomic<bool> stopping{false};
// Connections between their registration with the hub and their reader's end.
std::atomic<size_t> live{0};

// The connections of one io_context, as an intrusive list that only that
// context's thread touches: a session links itself once the hub knows it and
// unlinks when its reader ends. One coarse timer per context goes through the
// list (pings, silent peers) instead of a timer per connection.
class Sessions : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;

  explicit Sessions(net::execution_context& ctx)
      : service(ctx), ioc_(static_cast<net::io_context&>(ctx)) {
    std::lock_guard lock(AllMu());
    All().push_back(this);
  }

  static Sessions& Of(net::io_context& ioc) {
    return net::use_service<Sessions>(static_cast<net::execution_context&>(ioc));
  }

  // Every context that has had a connection, for the stop.
  template <class F>
  static void ForEachContext(F&& f) {
    std::lock_guard lock(AllMu());
    for (Sessions* s : All()) f(*s);
  }

  net::io_context& Context() { return ioc_; }

  void Link(Session& s);
  void Unlink(Session& s);
  // Runs f on every linked session; f may end the session it is given, and
  // only that one.
  template <class F>
  void ForEach(F&& f);

 private:
  static std::mutex& AllMu() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<Sessions*>& All() {
    static std::vector<Sessions*> all;
    return all;
  }

  void shutdown() override {
    {
      std::lock_guard lock(AllMu());
      std::erase(All(), this);
    }
    head_ = nullptr;
    timer_.reset();
  }

  void Arm();
  void Sweep();

  net::io_context& ioc_;
  Session* head_ = nullptr;
  std::optional<net::steady_timer> timer_;
  bool armed_ = false;
};

// How often the sweep runs: with the keep-alive, and often enough that a
// peer answering pings is never taken for a silent one.
Clock::duration SweepPeriod() {
  const int64_t idle_s = utils::GetSettings().ws_idle_timeout_s;
  Clock::duration period = std::chrono::seconds(hub::HandshakeTimeout);
  if (idle_s > 0) period = std::min(period, Clock::duration(std::chrono::seconds(idle_s)) / 4);
  return std::max(period, Clock::duration(std::chrono::milliseconds(100)));
}

// One connection. Everything that touches the socket runs on the socket's
// executor, an io_context that a single I/O thread runs (see web::Server's
// IoPool): its handlers never run concurrently, so no strand is needed. Only
// Deliver and Shutdown come from other threads, and they hand over through
// `mu_` and a post.
//
// Idle is the common state, so an idle connection holds no buffer: the
// reader waits for readability, then reads a frame header into `hdr_` and the
// payload into a string that exists only until the message is delivered.
class Session : public hub::Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(Socket&& socket, const std::string* slot, bool agent_origin)
      : socket_(std::move(socket)), slot_(slot), agent_origin_(agent_origin) {}
  ~Session() override { WsAddressSlots().Release(slot_); }

  void Start(std::string answer, bool accepted) {
    error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return Fail(ec);
    // The answer almost always fits the fresh socket's send buffer at once;
    // only a peer that does not read needs the timer.
    size_t n = socket_.send(net::buffer(answer), 0, ec);
    if (ec == net::error::would_block) n = 0, ec = {};
    if (ec) return Fail(ec);
    if (n == answer.size()) return OnHandshake(accepted);
    auto rest = std::make_shared<std::string>(answer.substr(n));
    auto timer = std::make_shared<net::steady_timer>(socket_.get_executor());
    timer->expires_after(std::chrono::seconds(hub::HandshakeTimeout));
    // `rest` is emptied once written: an expiry already queued then finds
    // nothing to do.
    timer->async_wait([self = shared_from_this(), rest](error_code ec) {
      if (!ec && !rest->empty()) self->CloseSocket();
    });
    net::async_write(socket_, net::buffer(*rest),
                     [self = shared_from_this(), rest, timer, accepted](error_code ec, size_t) {
                       rest->clear();
                       timer->cancel();
                       if (ec) return self->Fail(ec);
                       self->Step([&] { self->OnHandshake(accepted); });
                     });
  }

  // The sweep's visit: a peer from which nothing was read for
  // `ws_idle_timeout_s` is gone (its departure is announced as for any
  // end); any other gets a ping frame, which a browser answers by itself.
  void Tick(Clock::time_point now, int64_t idle_s) {
    if (gone_) return;
    if (idle_s > 0 && !paused_ && now - last_read_ >= std::chrono::seconds(idle_s)) {
      SPDLOG_INFO("ws client {} sent nothing for {} s, closing it", id_, idle_s);
      Refuse(kGoingAway);
      return;
    }
    static const auto kNoPayload = std::make_shared<const std::string>();
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (shut_ || closing_) return;
      out_.Push({kNoPayload, Opcode::kPing}, start);
    }
    if (start) Write();
  }

  // The server is stopping: the close (1001, going away) goes out after the
  // frame on the wire, and the page reconnects elsewhere at once. The
  // reader then waits for the page's answer or its end.
  void GoAway() {
    if (gone_) return;
    uint8_t code[2] = {static_cast<uint8_t>(kGoingAway >> 8), static_cast<uint8_t>(kGoingAway)};
    std::lock_guard lock(mu_);
    if (shut_ || closing_) return;
    closing_ = true;
    going_away_ = true;
    out_.DropWaiting();
    PushLocked(
        {std::make_shared<const std::string>(reinterpret_cast<char*>(code), 2), Opcode::kClose});
  }

  // The stop's last word for a peer that did not answer in time.
  void Cut() { Gone(); }

  bool AgentOrigin() const override { return agent_origin_; }

  hub::Backlog Deliver(std::shared_ptr<const std::string> frame) override {
    std::lock_guard lock(mu_);
    if (shut_ || closing_) return {};
    return PushLocked({std::move(frame), Opcode::kText});
  }

  void Shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (shut_) return;
      shut_ = true;
      out_.DropWaiting();
    }
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
  }

  // Every handler of the connection runs its work here: whatever escapes is
  // logged and ends this connection only (the hub forgets it, the socket
  // closes), never the I/O thread.
  template <class F>
  void Step(F&& work) {
    if (!utils::Guard("ws connection", std::forward<F>(work))) Gone();
  }

 private:
  void Fail(error_code ec) {
    SPDLOG_ERROR("Cannot setup WebSocket connection: {}", ec.message());
    CloseSocket();
  }

  void OnHandshake(bool accepted) {
    if (!accepted) {
      SPDLOG_ERROR("Cannot setup WebSocket connection: upgrade request refused");
      return CloseSocket();
    }
    id_ = hub::ConnectInit(shared_from_this());
    last_read_ = Clock::now();
    sessions_ = &Sessions::Of(socket_.get_executor().context());
    sessions_->Link(*this);
    // A stop that went through this context before the link missed this one.
    if (stopping) GoAway();
    Read();
  }

  void CloseSocket() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  // ---- reading --------------------------------------------------------------

  void Read() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->Step([&] { self->OnReadable(ec); });
    });
  }

  // Reads whatever the socket holds, frame by frame, never past the end of
  // the frame in hand: bytes behind a message that has to wait for room in
  // Msg stay in the kernel.
  void OnReadable(error_code ec) {
    if (gone_) return;
    if (ec) return Gone();
    // Readable means bytes (or the end, which ends the connection anyway).
    last_read_ = Clock::now();
    uint64_t budget = kBytesPerWake;
    for (int frames = 0;; ++frames) {
      if (frames == kFramesPerWake) return Yield();
      if (!in_frame_) {
        size_t need = hdr_len_ < 2 ? 2 : HeaderSize(hdr_[0], hdr_[1]);
        while (hdr_len_ < need) {
          size_t n = socket_.read_some(net::buffer(hdr_ + hdr_len_, need - hdr_len_), ec);
          if (ec == net::error::would_block) return Read();
          if (ec) return Gone();
          hdr_len_ = static_cast<uint8_t>(hdr_len_ + n);
          if (hdr_len_ >= 2) need = HeaderSize(hdr_[0], hdr_[1]);
        }
        hdr_len_ = 0;
        if (!StartFrame()) return;
      }
      std::string& dst = IsControl(frame_.opcode) ? control_ : message_;
      size_t base = dst.size() - frame_.length;
      while (pos_ < frame_.length) {
        if (budget == 0) return Yield();
        char* at = dst.data() + base + pos_;
        size_t want = static_cast<size_t>(std::min(frame_.length - pos_, budget));
        size_t n = socket_.read_some(net::buffer(at, want), ec);
        if (ec == net::error::would_block) return Read();
        if (ec) return Gone();
        Unmask(at, n, frame_.mask, pos_);
        pos_ += n;
        budget -= n;
      }
      in_frame_ = false;
      if (!EndFrame()) return;
    }
  }

  // The rest of the socket's bytes wait for this thread's next turn.
  void Yield() {
    net::post(socket_.get_executor(),
              [self = shared_from_this()] { self->Step([&] { self->OnReadable({}); }); });
  }

  // A complete header is in hdr_: checks it and makes room for its payload.
  // False when the connection ends.
  bool StartFrame() {
    FrameHeader h;
    if (ParseClientHeader(hdr_, HeaderSize(hdr_[0], hdr_[1]), h) != HeaderError::kNone ||
        !FitsSequence(message_open_, h.opcode))
      return Refuse(kProtocolError);
    // Every frame counts, control frames and empty fragments alike.
    if (!rate_.Take(TokenBucket::Clock::now(), utils::GetSettings().ws_frames_per_second,
                    utils::GetSettings().ws_frames_burst)) {
      SPDLOG_WARN("ws client {} sends frames too fast, closing it", id_);
      return Refuse(kPolicyViolation);
    }
    if (IsControl(h.opcode)) {
      control_.resize(h.length);
    } else {
      auto max = static_cast<uint64_t>(std::max<int64_t>(1, utils::GetSettings().ws_max_frame));
      if (h.length > max - std::min<uint64_t>(max, message_.size())) return Refuse(kTooBig);
      message_open_ = true;
      message_.resize(message_.size() + h.length);
    }
    frame_ = h;
    pos_ = 0;
    in_frame_ = true;
    return true;
  }

  // The frame in hand is complete. False when this pass of reading ends
  // (a message went to the hub, or the connection ends).
  bool EndFrame() {
    switch (frame_.opcode) {
      case Opcode::kPing: {
        auto payload = std::make_shared<const std::string>(std::move(control_));
        control_ = std::string();
        hub::Backlog backlog;
        {
          std::lock_guard lock(mu_);
          if (shut_ || closing_) return true;
          backlog = PushLocked({std::move(payload), Opcode::kPong});
        }
        if (!hub::QueueLimits::FromConfig().Passed(backlog)) return true;
        SPDLOG_WARN("ws client {} is a slow consumer, closing it", id_);
        Gone();
        return false;
      }
      case Opcode::kPong:
        control_ = std::string();
        return true;
      case Opcode::kClose:
        return OnClose();
      default:
        break;
    }
    if (!frame_.fin) return true;
    // Text and binary alike: the hub only takes JSON objects of texts.
    std::string text = std::move(message_);
    message_ = std::string();
    message_open_ = false;
    auto m = hub::DecodeFrame(text);
    if (!m) {
      Gone();
      return false;
    }
    // A page leaves once: its later "level" frames would only repeat the
    // agents' notice.
    if (m->type == "level") {
      if (level_sent_) return true;
      level_sent_ = true;
    }
    auto resume = [self = shared_from_this()] {
      net::post(self->socket_.get_executor(), [self] {
        self->Step([&] {
          // The pause was ours: the silence it caused is not the peer's.
          self->paused_ = false;
          self->last_read_ = Clock::now();
          self->Read();
        });
      });
    };
    // Msg full: reading pauses until the event task makes room. Otherwise
    // the next message waits for its turn on the I/O thread, so one chatty
    // peer cannot hold the thread.
    if (hub::QueueFrame(id_, std::move(*m), resume))
      Read();
    else
      paused_ = true;
    return false;
  }

  // The peer's close: answered with its status code, then the connection
  // ends once the answer is out.
  bool OnClose() {
    std::string payload = std::move(control_);
    control_ = std::string();
    // The answer to our own close: nothing more to say.
    if (going_away_) {
      Gone();
      return false;
    }
    if (payload.size() == 1) return Refuse(kProtocolError);
    if (payload.size() >= 2) {
      uint16_t code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                                            static_cast<uint8_t>(payload[1]));
      if (!IsValidCloseCode(code)) return Refuse(kProtocolError);
      payload.resize(2);
    }
    {
      std::lock_guard lock(mu_);
      if (!shut_) {
        closing_ = true;
        out_.DropWaiting();
        PushLocked({std::make_shared<const std::string>(std::move(payload)), Opcode::kClose});
        return false;
      }
    }
    // Already shut: nobody writes the answer, so the clean-up is due now.
    Gone();
    return false;
  }

  // A protocol fault: a close frame with the reason if nothing else is on the
  // wire, then the reader's clean-up. Always false.
  bool Refuse(uint16_t code) {
    bool idle;
    {
      std::lock_guard lock(mu_);
      idle = !out_.Current().payload;
    }
    if (idle) {
      uint8_t frame[4] = {0x88, 2, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
      error_code ec;
      socket_.send(net::buffer(frame), 0, ec);
    }
    Gone();
    return false;
  }

  // The reader ended, whichever way: the hub forgets the client, then the
  // socket closes. Runs once.
  void Gone() {
    if (gone_) return;
    gone_ = true;
    if (sessions_) sessions_->Unlink(*this);
    message_ = std::string();
    control_ = std::string();
    if (!id_.empty()) utils::Guard("ws reader", [&] { hub::ReaderGone(id_); });
    Shutdown();
  }

  // ---- writing --------------------------------------------------------------

  // Queues a frame (mu_ held) and starts the writer when it was idle.
  // Returns what waits, this frame included.
  hub::Backlog PushLocked(OutFrame f) {
    bool start = false;
    hub::Backlog b = f.op == Opcode::kPong ? out_.Pong(std::move(f.payload), start)
                                           : out_.Push(std::move(f), start);
    if (start)
      net::post(socket_.get_executor(),
                [self = shared_from_this()] { self->Step([&] { self->Write(); }); });
    return b;
  }

  // Writes the current frame and whatever follows it. A frame goes out with a direct
  // send when the socket takes it whole, as it does for a keep-alive ping to
  // an idle peer; the rest of a frame that does not fit goes asynchronously.
  void Write() {
    for (;;) {
      OutFrame o;
      {
        std::lock_guard lock(mu_);
        o = out_.Current();
      }
      if (!o.payload) return;
      const std::string& p = *o.payload;
      size_t hlen = EncodeServerHeader(wr_hdr_, o.op, p.size());
      std::array<net::const_buffer, 2> bufs{net::buffer(wr_hdr_, hlen), net::buffer(p)};
      error_code ec;
      size_t n = socket_.send(bufs, 0, ec);
      if (ec == net::error::would_block) n = 0, ec = {};
      if (!ec && n < hlen + p.size()) {
        if (n < hlen)
          bufs[0] = net::buffer(wr_hdr_ + n, hlen - n);
        else
          bufs = {net::const_buffer(), net::buffer(p.data() + (n - hlen), p.size() - (n - hlen))};
        net::async_write(socket_, bufs, [self = shared_from_this(), o](error_code ec, size_t) {
          self->Step([&] {
            if (self->Written(ec)) self->Write();
          });
        });
        return;
      }
      if (!Written(ec)) return;
    }
  }

  // The current frame is out (or failed): moves the queue on. True when
  // another frame is due.
  bool Written(error_code ec) {
    Opcode op;
    bool more, closing;
    {
      std::lock_guard lock(mu_);
      op = out_.Current().op;
      if (ec)
        out_.Clear();
      else
        out_.Advance();
      more = out_.Current().payload != nullptr;
      closing = closing_;
    }
    // Our own close is out: the peer's answer, or its end, ends the reader.
    if (op == Opcode::kClose && going_away_ && !ec) {
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      return false;
    }
    // The close answer is out, or it was dropped by a Shutdown.
    if (op == Opcode::kClose || (closing && !more)) {
      Gone();
      return false;
    }
    if (ec) {
      // A socket whose write failed stays failed; the reader ends it.
      Shutdown();
      return false;
    }
    return more;
  }

  friend class Sessions;

  Socket socket_;
  std::string id_;
  const std::string* slot_;  // this connection's place in WsAddressSlots

  // Place in this context's Sessions, from the hub's registration to Gone.
  Sessions* sessions_ = nullptr;
  Session* prev_ = nullptr;
  Session* next_ = nullptr;

  // Reader state; only the socket's executor touches it.
  uint8_t hdr_[kMaxHeaderSize];
  uint8_t hdr_len_ = 0;
  bool in_frame_ = false;
  bool message_open_ = false;
  bool gone_ = false;
  bool level_sent_ = false;
  bool paused_ = false;      // waiting for room in Msg, not reading
  bool going_away_ = false;  // our close (1001) is queued or out
  // Fixed by the upgrade request: any thread may read it.
  const bool agent_origin_;
  Clock::time_point last_read_;
  TokenBucket rate_;
  FrameHeader frame_;
  uint64_t pos_ = 0;     // payload bytes of frame_ read so far
  std::string message_;  // the data message being assembled
  std::string control_;  // the control frame's payload

  // Writer state: wr_hdr_ on the executor only, the queue under mu_.
  uint8_t wr_hdr_[kMaxServerHeaderSize];
  std::mutex mu_;
  OutQueue out_;
  bool shut_ = false;
  bool closing_ = false;  // the close answer is queued: nothing follows it
};

void Sessions::Link(Session& s) {
  s.prev_ = nullptr;
  s.next_ = head_;
  if (head_) head_->prev_ = &s;
  head_ = &s;
  ++live;
  if (!armed_) Arm();
}

void Sessions::Unlink(Session& s) {
  if (s.prev_)
    s.prev_->next_ = s.next_;
  else if (head_ == &s)
    head_ = s.next_;
  if (s.next_) s.next_->prev_ = s.prev_;
  s.prev_ = s.next_ = nullptr;
  s.sessions_ = nullptr;
  --live;
}

template <class F>
void Sessions::ForEach(F&& f) {
  for (Session* s = head_; s;) {
    // Read first: f may unlink s (never another session).
    Session* next = s->next_;
    auto keep = s->shared_from_this();
    s->Step([&] { f(*s); });
    s = next;
  }
}

void Sessions::Arm() {
  if (!timer_) timer_.emplace(ioc_);
  armed_ = true;
  timer_->expires_after(SweepPeriod());
  timer_->async_wait([this](error_code ec) {
    if (ec) return;
    utils::Guard("ws sweep", [&] { Sweep(); });
  });
}

void Sessions::Sweep() {
  armed_ = false;
  const auto now = Clock::now();
  const int64_t idle_s = utils::GetSettings().ws_idle_timeout_s;
  ForEach([&](Session& s) { s.Tick(now, idle_s); });
  // An empty context keeps no timer.
  if (head_) Arm();
}

}  // namespace

void CloseAll() {
  stopping = true;
  Sessions::ForEachContext([](Sessions& ss) {
    net::post(ss.Context(), [&ss] { ss.ForEach([](Session& s) { s.GoAway(); }); });
  });
}

size_t AwaitClosed(std::chrono::steady_clock::time_point deadline) {
  auto wait = [](Clock::time_point until) {
    while (live > 0 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  wait(deadline);
  const size_t left = live;
  if (left == 0) return 0;
  Sessions::ForEachContext([](Sessions& ss) {
    net::post(ss.Context(), [&ss] { ss.ForEach([](Session& s) { s.Cut(); }); });
  });
  // Cutting only closes sockets and queues departures: it is quick.
  wait(Clock::now() + std::chrono::seconds(1));
  return left;
}

void Upgrade(tcp::socket socket, http::request<http::string_body> req,
             const std::string& client_address) {
  auto* ex = socket.get_executor().target<net::io_context::executor_type>();
  if (!ex) {
    SPDLOG_ERROR("Cannot setup WebSocket connection: not on an io_context");
    return;
  }
  error_code ec;
  auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) {
    SPDLOG_ERROR("Cannot setup WebSocket connection: {}", ec.message());
    return;
  }
  auto remote = socket.remote_endpoint(ec);
  const std::string peer = ec ? "" : remote.address().to_string();
  bool accepted = false;
  Response answer = HandshakeAnswer(req, accepted);
  auto fd = socket.release(ec);
  if (ec) {
    SPDLOG_ERROR("Cannot setup WebSocket connection: {}", ec.message());
    return;
  }
  // Past the cap the upgrade is refused before the socket joins the hub.
  const std::string* slot = nullptr;
  if (accepted && stopping) {
    accepted = false;
    answer = PlainAnswer(http::status::service_unavailable, "the server is stopping", "1");
  }
  if (accepted) {
    auto cap = static_cast<size_t>(std::max<int64_t>(0, utils::GetSettings().ws_max_per_ip));
    slot = WsAddressSlots().Acquire(client_address, cap);
    if (!slot) {
      SPDLOG_WARN("ws: {} already holds {} connections, refusing another", client_address, cap);
      accepted = false;
      answer = PlainAnswer(http::status::too_many_requests,
                           "too many WebSocket connections from this address", "10");
    }
  }
  // Judged once, from the request that opened the connection; the binding
  // of an agent's uid asks for it (hub::Connection::AgentOrigin).
  const utils::Settings& settings = utils::GetSettings();
  const bool agent_origin = AgentOriginAllowed(req[http::field::origin],
                                               AddressedHost(req, peer, settings.trusted_proxies),
                                               settings.agent_origins);
  auto session = std::make_shared<Session>(Socket(*ex, protocol, fd), slot, agent_origin);
  net::dispatch(*ex, [session, answer = Serialized(answer), accepted]() mutable {
    session->Step([&] { session->Start(std::move(answer), accepted); });
  });
}

}  // namespace web::ws
