#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "controllers/ws_controller.h"
#include "hub/hub.h"
#include "utils/settings.h"
#include "web/ws/session.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A listener on 127.0.0.1 that reads one request per connection and hands it
// to the hub, as the HTTP layer does for /ws; plus an event task of its own
// that stops with the fixture.
class WsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    small_frames_.emplace([](utils::Settings& s) { s.ws_max_frame = 64; });
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    Accept();
    // Two I/O threads with an io_context each, as in the server; sockets are
    // dealt out in turn.
    for (int i = 0; i < 2; ++i)
      io_[i] = std::thread([this, i] {
        auto idle = net::make_work_guard(ioc_[i]);  // runs until TearDown stops it
        ioc_[i].run();
      });
    events_ = std::thread([this] {
      while (!stop_)
        if (auto ev = hub::Msg.PopFor(std::chrono::milliseconds(20)))
          controllers::HandleHubEvent(*ev);
    });
  }
  void TearDown() override {
    // Sessions must be gone from the hub before their io_context is.
    for (const auto& id : opened_)
      while (hub::WsIsOnline(id)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto& c : ioc_) c.stop();
    for (auto& t : io_) t.join();
    stop_ = true;
    events_.join();
    small_frames_.reset();
  }

  void Accept() {
    acceptor_.async_accept(ioc_[next_++ % 2], [this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto sock = std::make_shared<tcp::socket>(std::move(socket));
      auto buf = std::make_shared<beast::flat_buffer>();
      auto req = std::make_shared<http::request<http::string_body>>();
      http::async_read(*sock, *buf, *req, [sock, buf, req](beast::error_code ec, size_t) {
        if (!ec && websocket::is_upgrade(*req)) web::ws::Upgrade(std::move(*sock), std::move(*req));
      });
      Accept();
    });
  }

  // A connected client that has read its greeting; returns its client id.
  std::string Open(websocket::stream<tcp::socket>& client) {
    client.next_layer().connect(acceptor_.local_endpoint());
    client.handshake("127.0.0.1", "/ws");
    auto greeting = hub::DecodeFrame(Read(client));
    EXPECT_TRUE(greeting);
    EXPECT_EQ(greeting->type, "join");
    EXPECT_EQ(greeting->message, "用户加入");
    opened_.push_back(greeting->clientid);
    return greeting->clientid;
  }

  static std::string Read(websocket::stream<tcp::socket>& client) {
    beast::flat_buffer b;
    client.read(b);
    return beast::buffers_to_string(b.data());
  }

  static beast::error_code ReadError(websocket::stream<tcp::socket>& client) {
    beast::flat_buffer b;
    beast::error_code ec;
    client.read(b, ec);
    return ec;
  }

  // Raw bytes on a plain socket, for what a well-behaved client never sends.
  // Returns the socket after the 101 answer and the join greeting.
  tcp::socket RawOpen() {
    tcp::socket s(client_ioc_);
    s.connect(acceptor_.local_endpoint());
    net::write(s, net::buffer(std::string(
                      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n")));
    std::string head = ReadHead(s);
    EXPECT_NE(head.find("101"), std::string::npos) << head;
    EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
    unsigned char h[2];
    net::read(s, net::buffer(h));
    EXPECT_EQ(h[0], 0x81);  // one unmasked, unfragmented text frame
    std::string greeting(h[1], '\0');
    net::read(s, net::buffer(greeting));
    auto join = hub::DecodeFrame(greeting);
    EXPECT_TRUE(join && join->type == "join");
    if (join) opened_.push_back(join->clientid);
    return s;
  }

  static std::string ReadHead(tcp::socket& s) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && net::read(s, net::buffer(&c, 1)))
      head.push_back(c);
    return head;
  }

  // Everything up to the server's end of the connection.
  static std::string ReadToEnd(tcp::socket& s) {
    std::string all;
    beast::error_code ec;
    char buf[256];
    while (size_t n = s.read_some(net::buffer(buf), ec)) all.append(buf, n);
    return all;
  }

  net::io_context ioc_[2];
  net::io_context client_ioc_;
  tcp::acceptor acceptor_{ioc_[0]};
  size_t next_ = 0;  // only the acceptor's handler touches it
  std::thread io_[2], events_;
  std::atomic<bool> stop_{false};
  std::vector<std::string> opened_;
  std::optional<utils::ScopedSettings> small_frames_;
};

TEST_F(WsServerTest, JoinGreetingCarriesOwnClientIdAndFramesAreRelabelled) {
  websocket::stream<tcp::socket> client(client_ioc_);
  std::string id = Open(client);
  EXPECT_TRUE(hub::WsIsOnline(id));
  // A browser "join" frame is greeted back, showing the reader put its own id in.
  client.write(
      net::buffer(std::string(R"({"message":"again","type":"join","clientid":"0xforged"})")));
  EXPECT_EQ(hub::DecodeFrame(Read(client)), (hub::Message{"again", "join", id}));
  EXPECT_FALSE(hub::WsSendToClient(id, {"direct", "t", ""}));
  EXPECT_EQ(hub::DecodeFrame(Read(client)), (hub::Message{"direct", "t", ""}));
  client.close(websocket::close_code::normal);
}

TEST_F(WsServerTest, MalformedOrOversizeFrameEndsTheConnection) {
  websocket::stream<tcp::socket> bad_json(client_ioc_);
  std::string id = Open(bad_json);
  bad_json.write(net::buffer(std::string("not json")));
  EXPECT_TRUE(ReadError(bad_json));
  // The clean-up ran before the socket was closed.
  EXPECT_FALSE(hub::WsIsOnline(id));

  websocket::stream<tcp::socket> too_big(client_ioc_);
  Open(too_big);
  too_big.write(net::buffer(std::string(R"({"message":")") + std::string(80, 'x') + "\"}"));
  EXPECT_TRUE(ReadError(too_big));
}

TEST_F(WsServerTest, FragmentsPingAndCloseHandshake) {
  websocket::stream<tcp::socket> client(client_ioc_);
  std::string id = Open(client);
  // One message in three fragments, a ping between them.
  std::string pong;
  client.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pong = std::string(payload);
  });
  client.auto_fragment(false);
  client.write_some(false, net::buffer(std::string(R"({"message":"in )")));
  client.ping("are you there");
  client.write_some(false, net::buffer(std::string(R"(three parts",)")));
  client.write_some(true, net::buffer(std::string(R"("type":"join"})")));
  EXPECT_EQ(hub::DecodeFrame(Read(client)), (hub::Message{"in three parts", "join", id}));
  EXPECT_EQ(pong, "are you there");
  // The close is answered (the client's close returns once it has the
  // answer) and the hub forgets the client.
  client.close(websocket::close_reason(websocket::close_code::going_away));
  EXPECT_TRUE(ReadError(client));
}

TEST_F(WsServerTest, ProtocolFaultsEndTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"unmasked text", std::string("\x81\x00", 2)},
      {"continuation without a message", std::string("\x80\x80\x00\x00\x00\x00", 6)},
      {"compressed text", std::string("\xC1\x80\x00\x00\x00\x00", 6)},
      {"fragmented ping", std::string("\x09\x80\x00\x00\x00\x00", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket s = RawOpen();
    net::write(s, net::buffer(c.bytes));
    // A close with "protocol error", then the end.
    EXPECT_EQ(ReadToEnd(s), std::string("\x88\x02\x03\xea", 4));
  }
}

TEST_F(WsServerTest, UpgradeWithAnotherProtocolVersionIsRefused) {
  tcp::socket s(client_ioc_);
  s.connect(acceptor_.local_endpoint());
  net::write(s, net::buffer(std::string(
                    "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 8\r\n\r\n")));
  std::string all = ReadToEnd(s);
  EXPECT_EQ(all.rfind("HTTP/1.1 426", 0), 0u) << all;
  EXPECT_NE(all.find("Sec-WebSocket-Version: 13"), std::string::npos) << all;
}

}  // namespace
