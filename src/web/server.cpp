#include "web/server.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <condition_variable>
#include <future>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "utils/common.h"
#include "utils/guard.h"
#include "utils/settings.h"
#include "web/address_slots.h"
#include "web/answer.h"
#include "web/form.h"
#include "web/multipart.h"
#include "web/request_head.h"
#include "web/request_stats.h"

namespace web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

class Session;

struct Shared {
  const Router& router;
  ServerOptions options;
  std::string upgrade_path;
  UpgradeHandler upgrade;
  utils::TaskPool workers;
  std::string trusted_proxies;

  // Set by the stop: answers close their connections, idle ones close now.
  std::atomic<bool> stopping{false};
  // Every live connection, for the stop to find the idle ones and to wait
  // for the others.
  std::mutex live_mu{};
  std::condition_variable live_cv{};
  std::list<std::weak_ptr<Session>> live{};
  // Live connections by the peer's address (see ServerOptions::max_per_ip).
  AddressSlots connections{};
};

std::string StripPort(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    return close == std::string::npos ? addr : addr.substr(1, close - 1);
  }
  size_t colon = addr.find(':');
  if (colon != std::string::npos && addr.find(':', colon + 1) == std::string::npos)
    return addr.substr(0, colon);
  return addr;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> Entries(std::string_view list) {
  std::vector<std::string> out;
  for (size_t pos = 0;;) {
    size_t comma = list.find(',', pos);
    auto item =
        TrimSpaces(list.substr(pos, comma == std::string_view::npos ? list.npos : comma - pos));
    out.push_back(StripPort(std::string(item)));
    if (comma == std::string_view::npos) return out;
    pos = comma + 1;
  }
}

bool IsTrusted(const std::string& address, const std::vector<std::string>& trusted) {
  return !address.empty() && std::find(trusted.begin(), trusted.end(), address) != trusted.end();
}

// Every X-Forwarded-For line, in order: a proxy may add its own line instead
// of appending to the client's.
std::string ForwardedFor(const http::fields& fields) {
  std::string out;
  auto [it, end] = fields.equal_range("X-Forwarded-For");
  for (; it != end; ++it) {
    if (!out.empty()) out += ',';
    out += it->value();
  }
  return out;
}

bool IsMultipart(const http::fields& fields) {
  auto it = fields.find(http::field::content_type);
  return it != fields.end() &&
         utils::Lower(std::string(it->value())).rfind("multipart/form-data", 0) == 0;
}

// How long the rest of a refused body is read and thrown away at most.
constexpr int kLingerSeconds = 30;

// The read buffer holds a whole header (kHeaderLimit at most) and takes a
// body in pieces of kBodyPiece. It starts with room for a common header in
// one read (it grows when a header needs more) and is kept from one request
// of a connection to the next, unless a large body made it grow past what
// the longest header needs.
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kHeaderPiece = 4 * 1024;
constexpr size_t kBodyPiece = 64 * 1024;
constexpr size_t kBufferLimit = kHeaderLimit + kBodyPiece;
constexpr size_t kBufferKeep = 2 * kHeaderLimit;
// File parts a spooled body may bring; the actions read one.
constexpr size_t kSpoolFiles = 8;

// The interim answer to "Expect: 100-continue", the same for every request.
const std::string& ContinueAnswer() {
  static const std::string bytes = Serialized(Response(http::status::continue_, 11));
  return bytes;
}

// A multipart body handed, piece by piece as it arrives, to a reader that
// spools its files (Router::BodyRule::spool_dir).
struct SpoolBody {
  struct value_type {
    std::shared_ptr<MultipartReader> reader;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        body_.reader->Feed({static_cast<const char*>(b.data()), b.size()});
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) {
      body_.reader->Finish();
      ec = {};
    }

   private:
    value_type& body_;
  };
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `slot` is the connection's place among its peer's (null when uncounted).
  Session(tcp::socket socket, std::shared_ptr<Shared> shared, std::string peer_ip,
          const std::string* slot)
      : stream_(std::move(socket)),
        shared_(std::move(shared)),
        peer_ip_(std::move(peer_ip)),
        slot_(slot) {}

  ~Session() {
    shared_->connections.Release(slot_);
    if (!listed_) return;
    std::lock_guard lock(shared_->live_mu);
    shared_->live.erase(place_);
    if (shared_->live.empty()) shared_->live_cv.notify_all();
  }

  void Start() {
    {
      std::lock_guard lock(shared_->live_mu);
      place_ = shared_->live.insert(shared_->live.end(), weak_from_this());
      listed_ = true;
    }
    net::dispatch(stream_.get_executor(),
                  [self = shared_from_this()] { self->Step([&] { self->Read(); }); });
  }

  net::any_io_executor Executor() { return stream_.get_executor(); }

  // The stop came: a connection waiting for its next request, or throwing
  // away a refused body, closes now; one with a request in hand is answered
  // first (and Write then closes it).
  void Quit() {
    if ((awaiting_ && buffer_.size() == 0) || discard_) Close();
  }

 private:
  // Every handler of the connection runs its work here: whatever escapes is
  // logged and ends this connection only, never the I/O thread.
  template <class F>
  void Step(F&& work) {
    if (!utils::Guard("http connection", std::forward<F>(work))) Close();
  }

  // ---- the head --------------------------------------------------------------

  // The head is read by hand up to its empty line and looked at (CheckFraming)
  // before the parser takes it.
  void Read() {
    if (shared_->stopping && buffer_.size() == 0) return Close();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body's bound depends on the route, known once the head is in.
    parser_->body_limit(boost::none);
    spool_.reset();
    rule_ = nullptr;
    ticket_.reset();
    if (buffer_.capacity() > kBufferKeep) buffer_.shrink_to_fit();
    if (buffer_.capacity() < kHeaderPiece) buffer_.reserve(kHeaderPiece);
    awaiting_ = true;
    begun_ = false;
    // A new connection owes its first head at once; a kept-alive one may
    // rest until its next request begins.
    if (fresh_ || buffer_.size() > 0)
      BeginHead();
    else
      stream_.expires_after(std::chrono::seconds(shared_->options.idle_seconds));
    fresh_ = false;
    ReadHead();
  }

  // A request has begun: its head must be complete within the header time,
  // however slowly its bytes come.
  void BeginHead() {
    begun_ = true;
    stream_.expires_after(
        std::chrono::seconds(std::max(1, shared_->options.header_timeout_seconds)));
  }

  std::string_view Buffered() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  void ReadHead() {
    // Empty lines before a request line are tolerated (a client may end a
    // body with an extra one).
    while (Buffered().starts_with("\r\n")) buffer_.consume(2);
    const std::string_view data = Buffered();
    const size_t end = HeadEnd(data);
    if (end != std::string_view::npos) return OnHead(data.substr(0, end));
    if (data.size() >= kHeaderLimit) return WriteSimple(http::status::bad_request, "Bad Request");
    const size_t room = std::min(buffer_.max_size() - buffer_.size(),
                                 std::max(kHeaderPiece, buffer_.capacity() - buffer_.size()));
    stream_.async_read_some(buffer_.prepare(room),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->Step([&] { self->OnHeadRead(ec, n); });
                            });
  }

  void OnHeadRead(beast::error_code ec, size_t n) {
    if (ec) return Refuse(ec);
    buffer_.commit(n);
    if (!begun_) BeginHead();
    ReadHead();
  }

  void OnHead(std::string_view head) {
    awaiting_ = false;
    if (head.size() > kHeaderLimit) return WriteSimple(http::status::bad_request, "Bad Request");
    switch (CheckFraming(head)) {
      case Framing::kOk:
        break;
      case Framing::kFolded:
        return RefuseUnread(http::status::bad_request, "Bad Request");
      case Framing::kBadTransferCoding:
        return RefuseUnread(http::status::not_implemented, "Not Implemented");
    }
    beast::error_code ec;
    const size_t used = parser_->put(net::buffer(head.data(), head.size()), ec);
    if (ec || !parser_->is_header_done()) return Refuse(ec ? ec : http::error::bad_version);
    buffer_.consume(used);
    OnHeader();
  }

  // ---- the body --------------------------------------------------------------

  // The head decides how much body the request may bring: forms up to the
  // form bound, an action with a body rule up to its own. A body is refused
  // on its announced length before a byte of it is read.
  void OnHeader() {
    // Most requests (every GET) have no body: the head was the whole request,
    // and no route's body rule needs looking up.
    if (parser_->is_done()) return OnRead({});
    const auto& head = parser_->get();
    const size_t form_max = shared_->options.form_max_bytes;
    rule_ = shared_->router.BodyRuleFor(TargetPath(head.target()));
    spool_dir_.clear();
    if (rule_ && rule_->spool_dir && IsMultipart(head)) spool_dir_ = rule_->spool_dir();
    body_limit_ = rule_ && rule_->limit ? rule_->limit() : form_max;
    // Only files go to disk: any other body is held in memory as a form.
    if (spool_dir_.empty()) body_limit_ = std::min(body_limit_, form_max);

    const auto announced = parser_->content_length();
    if (announced && *announced > body_limit_) {
      if (rule_) return Dispatch(Unread(Why::kTooLarge));
      return RefuseUnread(http::status::payload_too_large, "Request Entity Too Large");
    }
    if (rule_ && rule_->reserve) {
      const std::string client =
          ClientAddress(peer_ip_, ForwardedFor(head), shared_->trusted_proxies);
      ticket_ = rule_->reserve(client, announced ? *announced : body_limit_);
      if (!ticket_) return Dispatch(Unread(Why::kRefused));
    }
    stream_.expires_after(std::chrono::seconds(shared_->options.idle_seconds));
    // A client that waits to hear the body is welcome is told so now.
    auto expect = head.find(http::field::expect);
    if (expect != head.end() && beast::iequals(expect->value(), "100-continue") &&
        head.version() >= 11) {
      net::async_write(stream_, net::buffer(ContinueAnswer()),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->Close();
                         self->Step([&] { self->ReadBody(); });
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (!spool_dir_.empty()) {
      spool_.emplace(std::move(*parser_));
      spool_->body_limit(body_limit_);
      const std::string boundary =
          HeaderParam(spool_->get()[http::field::content_type], "boundary");
      spool_->get().body().reader = std::make_shared<MultipartReader>(
          boundary, spool_dir_, MultipartLimits{shared_->options.form_max_bytes, kSpoolFiles});
      http::async_read(stream_, buffer_, *spool_,
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         self->Step([&] { self->OnSpoolRead(ec); });
                       });
      return;
    }
    parser_->body_limit(body_limit_);
    // Room for a large piece of the body per read (a chunked one may be large).
    const auto rest = parser_->content_length();
    const size_t piece = std::min<uint64_t>(kBodyPiece, rest ? *rest : kBodyPiece);
    if (buffer_.capacity() < piece) buffer_.reserve(piece);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->Step([&] { self->OnRead(ec); });
                     });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      if (rule_) return Dispatch(Unread(Why::kTooLarge));
      return RefuseUnread(http::status::payload_too_large, "Request Entity Too Large");
    }
    if (ec) return Refuse(ec);
    auto ctx = std::make_shared<Context>();
    ctx->req = parser_->release();
    Dispatch(std::move(ctx));
  }

  void OnSpoolRead(beast::error_code ec) {
    if (ec == http::error::body_limit) return Dispatch(Unread(Why::kTooLarge));
    if (ec) return Refuse(ec);
    auto msg = spool_->release();
    std::shared_ptr<MultipartReader> reader = std::move(msg.body().reader);
    auto ctx = std::make_shared<Context>();
    ctx->req = Request(std::move(msg.base()));
    // The fields are the body's: the query's come after them (ParseRequest).
    ctx->form = reader->TakeForm();
    ctx->files = reader->TakeFiles();
    ctx->body_error = reader->Error();
    Dispatch(std::move(ctx));
  }

  void Refuse(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      WriteSimple(http::status::payload_too_large, "Request Entity Too Large");
      return;
    }
    if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
        ec != net::error::connection_reset && ec != net::error::eof) {
      // Garbage on the wire: answer 400 as any server would, then hang up.
      if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
        WriteSimple(http::status::bad_request, "Bad Request");
        return;
      }
    }
    Close();
  }

  // The request without its body (too large, or refused by its route's
  // reservation), for the action to answer; the rest of the body is never
  // buffered, and the connection ends after the answer.
  enum class Why { kTooLarge, kRefused };
  std::shared_ptr<Context> Unread(Why why) {
    auto ctx = std::make_shared<Context>();
    if (spool_)
      ctx->req = Request(std::move(spool_->release().base()));
    else
      ctx->req = Request(std::move(parser_->release().base()));
    ctx->body_too_large = why == Why::kTooLarge;
    ctx->body_refused = why == Why::kRefused;
    return ctx;
  }

  void Dispatch(std::shared_ptr<Context> ctx) {
    ctx->read_at = std::chrono::steady_clock::now();
    ctx->peer_ip = peer_ip_;
    ctx->client_ip = ClientAddress(ctx->peer_ip, ForwardedFor(ctx->req), shared_->trusted_proxies);
    ctx->body_ticket = std::move(ticket_);

    if (shared_->upgrade && !ctx->BodyUnread() && ctx->req.method() == http::verb::get &&
        beast::websocket::is_upgrade(ctx->req)) {
      std::string_view target = ctx->req.target();
      if (target.substr(0, target.find('?')) == shared_->upgrade_path) {
        stream_.expires_never();
        // The WebSocket counts its connections on its own.
        shared_->connections.Release(slot_);
        slot_ = nullptr;
        shared_->upgrade(stream_.release_socket(), std::move(ctx->req), ctx->client_ip);
        return;
      }
    }

    if (shared_->router.RunsOnIoThread(ctx->req.method(), ctx->req.target())) {
      Serve(*ctx);
      Write(ctx);
      return;
    }
    bool posted = shared_->workers.TryPost(
        [self = shared_from_this(), ctx, queued_at = std::chrono::steady_clock::now()] {
          // Time spent waiting for a worker is the caller's time: it counts
          // against the request's database budget, and a request that waited its
          // whole bound (every worker held up, say by a stalled database) is not
          // served late but refused, so the queue drains at once.
          ctx->queued = std::chrono::steady_clock::now() - queued_at;
          Requests().Queued(ctx->queued);
          const auto limit = self->shared_->options.queue_wait_limit;
          if (limit.count() > 0 && ctx->queued >= limit) {
            net::post(self->stream_.get_executor(), [self] {
              self->Step([&] {
                self->WriteSimple(http::status::service_unavailable, "Service Unavailable", "1");
              });
            });
            return;
          }
          // The router answers an action's failure itself; anything else that
          // escapes ends the connection on its own thread.
          const bool served = utils::Guard("http worker", [&] { self->Serve(*ctx); });
          net::post(self->stream_.get_executor(), [self, ctx, served] {
            self->Step([&] {
              if (served)
                self->Write(ctx);
              else
                self->Close();
            });
          });
        });
    // Every worker busy and the queue full: the client is told to come back
    // instead of the queue growing.
    if (!posted) WriteSimple(http::status::service_unavailable, "Service Unavailable", "1");
  }

  // Forms, route, action: the answer is left in ctx.res.
  void Serve(Context& ctx) const {
    ParseRequest(ctx);
    shared_->router.Serve(ctx);
    // What the body brought is done with before the client hears the answer:
    // files not stored are gone, and what was set aside for them is free.
    ctx.files.clear();
    ctx.body_ticket.reset();
  }

  void Write(const std::shared_ptr<Context>& ctx) {
    Response& res = ctx->res;
    Requests().Answered(ctx->route, res.result_int(),
                        std::chrono::steady_clock::now() - ctx->read_at);
    res.version(ctx->req.version());
    res.keep_alive(ctx->req.keep_alive());
    if (ctx->req.method() == http::verb::head) {
      res.content_length(res.body().size());
      res.body().clear();
    } else {
      res.prepare_payload();
    }
    stream_.expires_after(std::chrono::seconds(shared_->options.idle_seconds));
    // The body of a refused request is still on its way: this connection
    // cannot carry another request.
    if (ctx->BodyUnread()) res.keep_alive(false);
    // Stopping: this answer is the connection's last.
    if (shared_->stopping) res.keep_alive(false);
    auto msg = std::make_shared<Response>(std::move(res));
    http::async_write(
        stream_, *msg,
        [self = shared_from_this(), msg, unread = ctx->BodyUnread()](beast::error_code ec, size_t) {
          if (!ec && unread) return self->Step([&] { self->Linger(); });
          if (ec || !msg->keep_alive()) return self->Close();
          self->Step([&] { self->Read(); });
        });
  }

  // A client that sends its whole body before it reads the answer (most do)
  // would meet a reset if the socket closed on unread data, and lose the
  // answer. So the rest is read and thrown away, a piece at a time, for a
  // bounded time; then the connection closes.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(kLingerSeconds));
    discard_ = std::make_unique<std::array<char, 16384>>();
    Discard();
  }

  void Discard() {
    stream_.async_read_some(net::buffer(*discard_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->Step([&] { self->Discard(); });
                            });
  }

  void WriteSimple(http::status status, std::string body, std::string_view retry_after = {},
                   bool unread = false) {
    // Answered before any route was chosen: counted under no route's name.
    Requests().Answered(kRouteNone, static_cast<unsigned>(status), {});
    auto msg = std::make_shared<Response>(PlainAnswer(status, body, retry_after));
    http::async_write(stream_, *msg,
                      [self = shared_from_this(), msg, unread](beast::error_code ec, size_t) {
                        if (!ec && unread) return self->Step([&] { self->Linger(); });
                        self->Close();
                      });
  }

  // Refuses a request whose head was read and whose body (if any) was not:
  // the answer still reaches a client that sends its body first.
  void RefuseUnread(http::status status, std::string body) {
    WriteSimple(status, std::move(body), {}, true);
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kBufferLimit};  // the bound; it grows as needed
  std::optional<http::request_parser<http::string_body>> parser_;
  // Takes over from parser_ for a body whose files are spooled.
  std::optional<http::request_parser<SpoolBody>> spool_;
  std::shared_ptr<Shared> shared_;
  const std::string peer_ip_;
  const std::string* slot_;  // in shared_->connections; null when not counted
  std::list<std::weak_ptr<Session>>::iterator place_;  // in shared_->live, once started
  bool listed_ = false;
  bool fresh_ = true;      // no request read yet
  bool awaiting_ = false;  // between requests: waiting for the next head
  bool begun_ = false;     // bytes of the next request have come
  // The body rule of the action the request being read reaches (null: a form),
  // the body's bound, and where its files go ("": into memory).
  const BodyRule* rule_ = nullptr;
  size_t body_limit_ = 0;
  std::string spool_dir_;
  std::shared_ptr<void> ticket_;  // what rule_ set aside for the body
  // Where the unread rest of a refused body goes; only such a connection has one.
  std::unique_ptr<std::array<char, 16384>> discard_;
};

// One io_context per I/O thread, each run by that thread alone: a
// connection's handlers then never run concurrently and need no strand, and
// the threads share no scheduler queue. Accepted sockets are dealt out in turn.
class IoPool {
 public:
  explicit IoPool(size_t n) {
    for (size_t i = 1; i < n; ++i) extra_.push_back(std::make_unique<net::io_context>(1));
  }

  net::io_context& Next() {
    size_t i = next_++ % (extra_.size() + 1);
    return i == 0 ? Io() : *extra_[i - 1];
  }

  // Runs the extra contexts on threads of their own and Io() on the caller's.
  void Run() {
    std::vector<std::thread> threads;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    guards.push_back(net::make_work_guard(Io()));
    for (auto& c : extra_) {
      guards.push_back(net::make_work_guard(*c));
      threads.emplace_back([&c] { RunIo(*c); });
    }
    RunIo(Io());
    for (auto& t : threads) t.join();
  }

 private:
  std::vector<std::unique_ptr<net::io_context>> extra_;
  size_t next_ = 0;  // only the acceptor's handler touches it
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(IoPool& pool, tcp::endpoint ep, std::shared_ptr<Shared> shared)
      : pool_(pool), acceptor_(Io()), retry_(Io()), shared_(std::move(shared)) {
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(net::socket_base::max_listen_connections);
  }

  // On Io(): no connection is taken from now on.
  void Close() {
    beast::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
  }

  void Accept() {
    if (!acceptor_.is_open()) return;
    acceptor_.async_accept(pool_.Next(),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                             if (ec == net::error::operation_aborted) return;
                             // A peer that gave up before being accepted
                             // costs nothing; anything else is worth a pause.
                             if (ec == net::error::connection_aborted) return self->Accept();
                             if (ec) return self->BackOff(ec);
                             self->Take(std::move(s));
                             self->Accept();
                           });
  }

 private:
  // Connections are counted by the socket's peer: a client can only choose
  // X-Forwarded-For, not where its packets come from. A trusted proxy's
  // connections carry many clients and are not counted; the proxy bounds its own.
  void Take(tcp::socket s) {
    beast::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    const auto ep = s.remote_endpoint(ec);
    std::string peer = ec ? "" : ep.address().to_string();
    const size_t cap = shared_->options.max_per_ip;
    const std::string* slot = nullptr;
    if (cap > 0 && !IsTrusted(peer, trusted_)) {
      slot = shared_->connections.Acquire(peer, cap);
      if (!slot) return TurnAway(std::move(s), peer);
    }
    std::make_shared<Session>(std::move(s), shared_, std::move(peer), slot)->Start();
  }

  // One more connection from an address that holds its share: told so in a
  // single send that never waits, and closed before it costs anything more.
  void TurnAway(tcp::socket s, const std::string& peer) {
    static const std::string busy = Serialized(PlainAnswer(
        http::status::too_many_requests, "too many connections from this address", "10"));
    beast::error_code ec;
    s.non_blocking(true, ec);
    s.send(net::buffer(busy), 0, ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
    // One line now and then, not one per connection of a flood.
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_turn_away_log_) {
      next_turn_away_log_ = now + std::chrono::seconds(10);
      SPDLOG_WARN("http: {} already holds {} connections, refusing more", peer,
                  shared_->options.max_per_ip);
    }
  }

  // A failed accept (out of descriptors, most likely) would fail again at
  // once: the next try waits on a timer, and the thread serves its
  // connections meanwhile.
  void BackOff(beast::error_code ec) {
    SPDLOG_ERROR("accept: {}", ec.message());
    retry_.expires_after(std::chrono::milliseconds(50));
    retry_.async_wait([self = shared_from_this()](beast::error_code) { self->Accept(); });
  }

  IoPool& pool_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::shared_ptr<Shared> shared_;
  const std::vector<std::string> trusted_ = Entries(shared_->trusted_proxies);
  std::chrono::steady_clock::time_point next_turn_away_log_{};  // only the acceptor's handler
};

}  // namespace

net::io_context& Io() {
  static net::io_context ioc;
  return ioc;
}

void RunIo(net::io_context& ioc) {
  // A handler that throws ends only itself; the thread goes back to its loop.
  while (!utils::Guard("I/O thread", [&] { ioc.run(); })) {
  }
}

std::string ClientAddress(const std::string& peer, const std::string& forwarded_for,
                          const std::string& trusted_proxies) {
  if (forwarded_for.empty()) return peer;
  const std::vector<std::string> trusted = Entries(trusted_proxies);
  auto is_trusted = [&](const std::string& a) { return IsTrusted(a, trusted); };
  if (!is_trusted(peer)) return peer;
  // Each proxy appends the address it was reached from, so only the entries
  // right of the last untrusted one were written by proxies we believe; what
  // lies further left is whatever the client chose to send.
  std::vector<std::string> hops = Entries(forwarded_for);
  size_t pick = 0;
  for (size_t i = hops.size(); i-- > 0;) {
    if (!is_trusted(hops[i])) {
      pick = i;
      break;
    }
  }
  beast::error_code ec;
  net::ip::make_address(hops[pick], ec);
  // A hop that is no address at all was not written by a proxy we trust.
  return ec ? peer : hops[pick];
}

bool TrustedProxy(const std::string& address, const std::string& trusted_proxies) {
  std::vector<std::string> trusted = Entries(trusted_proxies);
  return !address.empty() && std::find(trusted.begin(), trusted.end(), address) != trusted.end();
}

struct Server::Running {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Listener> listener;
};

Server::Server(const Router& router, ServerOptions options)
    : router_(router), options_(std::move(options)) {}

Server::~Server() = default;

void Server::OnUpgrade(std::string path, UpgradeHandler handler) {
  upgrade_path_ = std::move(path);
  upgrade_ = std::move(handler);
}

void Server::Run() {
  std::shared_ptr<Shared> shared(new Shared{
      router_, options_, upgrade_path_, upgrade_,
      utils::TaskPool("worker", options_.workers, std::max<size_t>(1, options_.queue_limit)),
      utils::GetSettings().trusted_proxies});
  auto address = net::ip::make_address(options_.address);
  IoPool pool(std::max<size_t>(1, options_.io_threads));
  auto listener = std::make_shared<Listener>(pool, tcp::endpoint(address, options_.port), shared);
  listener->Accept();
  {
    std::lock_guard lock(running_mu_);
    running_ = std::make_shared<Running>(Running{shared, listener});
  }
  pool.Run();
}

void Server::StopAccepting() {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(running_mu_);
    running = running_;
  }
  if (!running) return;
  running->shared->stopping = true;
  // The listening socket is closed on its own thread; the stop goes on once
  // it is, so that no connection is taken after this returns.
  std::promise<void> closed;
  net::post(Io(), [&closed, listener = running->listener] {
    listener->Close();
    closed.set_value();
  });
  closed.get_future().wait();
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(running->shared->live_mu);
    for (auto& w : running->shared->live)
      if (auto s = w.lock()) sessions.push_back(std::move(s));
  }
  for (auto& s : sessions) {
    auto ex = s->Executor();
    net::post(ex, [s = std::move(s)] { s->Quit(); });
  }
}

std::optional<utils::TaskPool::Load> Server::WorkerLoad() {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(running_mu_);
    running = running_;
  }
  if (!running) return std::nullopt;
  return running->shared->workers.Now();
}

size_t Server::WaitForRequests(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(running_mu_);
    running = running_;
  }
  if (!running) return 0;
  Shared& shared = *running->shared;
  std::unique_lock lock(shared.live_mu);
  shared.live_cv.wait_until(lock, deadline, [&] { return shared.live.empty(); });
  return shared.live.size();
}

}  // namespace web
