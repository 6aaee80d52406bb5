#include "utils/ws/session.h"

#include <spdlog/spdlog.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <list>
#include <mutex>

#include "utils/config.h"
#include "utils/console.h"
#include "utils/ws/hub.h"

namespace utils::ws {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

class Session : public Connection, public std::enable_shared_from_this<Session> {
 public:
  // The socket's executor is a strand: handlers without an executor of their
  // own run on it, so the stream is only ever touched there.
  explicit Session(tcp::socket&& socket) : strand_(socket.get_executor()), ws_(std::move(socket)) {}

  void Start(beast::http::request<beast::http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(HandshakeTimeout),
                                                   websocket::stream_base::none(), false});
    ws_.auto_fragment(false);
    ws_.read_message_max(
        static_cast<size_t>(std::max<int64_t>(1, config::Int("ws_max_frame", 65536))));
    ws_.write_buffer_bytes(1024);
    ws_.async_accept(req,
                     [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  size_t Deliver(std::shared_ptr<const std::string> frame) override {
    std::lock_guard lock(mu_);
    if (shut_) return 0;
    out_.push_back(std::move(frame));
    if (!writing_) {
      writing_ = true;
      net::post(strand_, [self = shared_from_this()] { self->WriteFront(); });
    }
    return out_.size();
  }

  void Shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (shut_) return;
      shut_ = true;
      out_.clear();
    }
    net::dispatch(strand_, [self = shared_from_this()] {
      beast::error_code ec;
      self->ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      self->ws_.next_layer().close(ec);
    });
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) {
      SPDLOG_ERROR("Cannot setup WebSocket connection: {}", ec.message());
      return;
    }
    id_ = ConnectInit(shared_from_this());
    Read();
  }

  void Read() {
    ws_.async_read(buf_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    try {
      if (ec) return Gone();
      std::string text = beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
      // Idle connections are the common case: none keeps a frame buffer.
      buf_.shrink_to_fit();
      auto m = DecodeFrame(text);
      if (!m) return Gone();
      auto resume = [self = shared_from_this()] {
        net::post(self->strand_, [self] { self->Read(); });
      };
      // Msg full: reading pauses until the event task makes room.
      if (QueueFrame(id_, std::move(*m), resume)) Read();
    } catch (const std::exception& e) {
      Println(std::string("ws reader ") + id_ + ": " + e.what());
      Gone();
    }
  }

  void Gone() {
    try {
      ReaderGone(id_);
    } catch (const std::exception& e) {
      Println(std::string("ws reader ") + id_ + ": " + e.what());
    }
    Shutdown();
  }

  void WriteFront() {
    std::shared_ptr<const std::string> frame;
    {
      std::lock_guard lock(mu_);
      if (out_.empty()) {
        writing_ = false;
        return;
      }
      frame = out_.front();
    }
    ws_.text(true);
    ws_.async_write(net::buffer(*frame), [self = shared_from_this(), frame](
                                             beast::error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec) {
    {
      std::lock_guard lock(mu_);
      if (!out_.empty()) out_.pop_front();
    }
    if (ec) {
      // A stream whose write failed stays failed; the reader ends it.
      Shutdown();
      std::lock_guard lock(mu_);
      writing_ = false;
      return;
    }
    WriteFront();
  }

  net::any_io_executor strand_;
  // Without permessage-deflate support compiled in: no per-connection zlib
  // state. On the bare socket: the stream's own timer covers the handshake, so
  // the three timers of a beast::tcp_stream (~600 bytes) are not kept per idle
  // connection.
  websocket::stream<tcp::socket, false> ws_;
  beast::flat_buffer buf_;
  std::string id_;

  std::mutex mu_;
  std::list<std::shared_ptr<const std::string>> out_;  // a list: nothing allocated while idle
  bool writing_ = false;
  bool shut_ = false;
};

}  // namespace

void Upgrade(tcp::socket socket, beast::http::request<beast::http::string_body> req) {
  // Every operation of the stream runs on one strand: the socket is moved onto
  // a strand of its own executor, whatever executor the HTTP layer used.
  net::any_io_executor strand = net::make_strand(socket.get_executor());
  beast::error_code ec;
  auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) {
    SPDLOG_ERROR("Cannot setup WebSocket connection: {}", ec.message());
    return;
  }
  auto fd = socket.release(ec);
  if (ec) {
    SPDLOG_ERROR("Cannot setup WebSocket connection: {}", ec.message());
    return;
  }
  tcp::socket own(strand, protocol, fd);
  auto session = std::make_shared<Session>(std::move(own));
  net::dispatch(strand,
                [session, req = std::move(req)]() mutable { session->Start(std::move(req)); });
}

}  // namespace utils::ws
