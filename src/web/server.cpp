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

#include "utils/guard.h"
#include "utils/settings.h"
#include "web/form.h"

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

// Every X-Forwarded-For line, in order: a proxy may add its own line instead
// of appending to the client's.
std::string ForwardedFor(const Request& req) {
  std::string out;
  auto [it, end] = req.equal_range("X-Forwarded-For");
  for (; it != end; ++it) {
    if (!out.empty()) out += ',';
    out += it->value();
  }
  return out;
}

// How long the rest of a refused body is read and thrown away at most.
constexpr int kLingerSeconds = 30;

// The read buffer holds a whole header (as long as the parser allows) and
// takes a body in pieces of kBodyPiece. It starts with room for a common
// header in one read (it doubles when a header needs more) and is kept from
// one request of a connection to the next, unless a large body made it grow
// past what the longest header needs.
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kHeaderPiece = 4 * 1024;
constexpr size_t kBodyPiece = 64 * 1024;
constexpr size_t kBufferLimit = kHeaderLimit + kBodyPiece;
constexpr size_t kBufferKeep = 2 * kHeaderLimit;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {}

  ~Session() {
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

  void Read() {
    if (shared_->stopping && buffer_.size() == 0) return Close();
    parser_.emplace();
    parser_->body_limit(shared_->options.max_body);
    parser_->header_limit(kHeaderLimit);
    if (buffer_.capacity() > kBufferKeep) buffer_.shrink_to_fit();
    if (buffer_.capacity() < kHeaderPiece) buffer_.reserve(kHeaderPiece);
    awaiting_ = true;
    stream_.expires_after(std::chrono::seconds(shared_->options.idle_seconds));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->Step([&] { self->OnHeader(ec); });
                            });
  }

  // The header decides how much body the request may bring: an action that
  // takes large bodies (uploads) names its own bound, checked against the
  // announced length before a byte of the body is read.
  void OnHeader(beast::error_code ec) {
    awaiting_ = false;
    if (ec) return Refuse(ec);
    route_limit_.reset();
    // Most requests (every GET) have no body: the header was the whole request,
    // and no route's body bound needs looking up.
    if (parser_->is_done()) return OnRead({});
    route_limit_ = shared_->router.BodyLimitFor(TargetPath(parser_->get().target()));
    if (route_limit_) {
      const auto announced = parser_->content_length();
      if (announced && *announced > *route_limit_) return Dispatch(TooLarge());
      // A chunked body is counted as it comes.
      parser_->body_limit(*route_limit_);
    }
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
    if (ec == http::error::body_limit && route_limit_) return Dispatch(TooLarge());
    if (ec) return Refuse(ec);
    auto ctx = std::make_shared<Context>();
    ctx->req = parser_->release();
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

  // The request without its body, for the action to refuse; the rest of the
  // body is never buffered, and the connection ends after the answer.
  std::shared_ptr<Context> TooLarge() {
    auto ctx = std::make_shared<Context>();
    ctx->req = parser_->release();
    ctx->req.body().clear();
    ctx->body_too_large = true;
    return ctx;
  }

  void Dispatch(std::shared_ptr<Context> ctx) {
    beast::error_code pec;
    auto ep = stream_.socket().remote_endpoint(pec);
    ctx->peer_ip = pec ? "" : ep.address().to_string();
    ctx->client_ip = ClientAddress(ctx->peer_ip, ForwardedFor(ctx->req), shared_->trusted_proxies);

    if (shared_->upgrade && !ctx->body_too_large && ctx->req.method() == http::verb::get &&
        beast::websocket::is_upgrade(ctx->req)) {
      std::string_view target = ctx->req.target();
      if (target.substr(0, target.find('?')) == shared_->upgrade_path) {
        stream_.expires_never();
        shared_->upgrade(stream_.release_socket(), std::move(ctx->req), ctx->client_ip);
        return;
      }
    }

    if (shared_->router.RunsOnIoThread(ctx->req.method(), ctx->req.target())) {
      Serve(*ctx);
      Write(ctx);
      return;
    }
    bool posted = shared_->workers.TryPost([self = shared_from_this(), ctx] {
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
  }

  void Write(const std::shared_ptr<Context>& ctx) {
    Response& res = ctx->res;
    res.version(ctx->req.version());
    res.keep_alive(ctx->req.keep_alive());
    if (ctx->req.method() == http::verb::head) {
      res.content_length(res.body().size());
      res.body().clear();
    } else {
      res.prepare_payload();
    }
    stream_.expires_after(std::chrono::seconds(shared_->options.idle_seconds));
    // The body of a refused large request is still on its way: this
    // connection cannot carry another request.
    if (ctx->body_too_large) res.keep_alive(false);
    // Stopping: this answer is the connection's last.
    if (shared_->stopping) res.keep_alive(false);
    auto msg = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *msg,
                      [self = shared_from_this(), msg, unread = ctx->body_too_large](
                          beast::error_code ec, size_t) {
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

  void WriteSimple(http::status status, std::string body, std::string_view retry_after = {}) {
    auto msg = std::make_shared<Response>(status, 11);
    msg->set(http::field::content_type, "text/plain; charset=utf-8");
    if (!retry_after.empty()) msg->set(http::field::retry_after, retry_after);
    msg->body() = std::move(body);
    msg->keep_alive(false);
    msg->prepare_payload();
    http::async_write(stream_, *msg, [self = shared_from_this(), msg](beast::error_code, size_t) {
      self->Close();
    });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kBufferLimit};  // the bound; it grows as needed
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Shared> shared_;
  std::list<std::weak_ptr<Session>>::iterator place_;  // in shared_->live, once started
  bool listed_ = false;
  bool awaiting_ = false;  // between requests: waiting for the next header
  // The body bound of the action the request being read reaches, if it has one.
  std::optional<size_t> route_limit_;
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
                             s.set_option(tcp::no_delay(true), ec);
                             std::make_shared<Session>(std::move(s), self->shared_)->Start();
                             self->Accept();
                           });
  }

 private:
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
};

}  // namespace

net::io_context& Io() {
  static net::io_context ioc;
  return ioc;
}

namespace {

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

}  // namespace

void RunIo(net::io_context& ioc) {
  // A handler that throws ends only itself; the thread goes back to its loop.
  while (!utils::Guard("I/O thread", [&] { ioc.run(); })) {
  }
}

std::string ClientAddress(const std::string& peer, const std::string& forwarded_for,
                          const std::string& trusted_proxies) {
  if (forwarded_for.empty()) return peer;
  std::vector<std::string> trusted = Entries(trusted_proxies);
  auto is_trusted = [&](const std::string& a) {
    return !a.empty() && std::find(trusted.begin(), trusted.end(), a) != trusted.end();
  };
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
