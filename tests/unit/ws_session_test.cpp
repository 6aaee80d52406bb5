#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "controllers/ws_controller.h"
#include "utils/config.h"
#include "utils/ws/hub.h"
#include "utils/ws/session.h"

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
    utils::config::Set("ws_max_frame", "64");
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    Accept();
    // Two I/O threads, as in the server: every session must keep to its strand.
    for (auto& t : io_) t = std::thread([this] { ioc_.run(); });
    events_ = std::thread([this] {
      while (!stop_)
        if (auto ev = utils::ws::Msg.PopFor(std::chrono::milliseconds(20)))
          controllers::HandleHubEvent(*ev);
    });
  }
  void TearDown() override {
    // Sessions must be gone from the hub before their io_context is.
    for (const auto& id : opened_)
      while (utils::ws::WsIsOnline(id)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ioc_.stop();
    for (auto& t : io_) t.join();
    stop_ = true;
    events_.join();
    utils::config::Set("ws_max_frame", "");
  }

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto sock = std::make_shared<tcp::socket>(std::move(socket));
      auto buf = std::make_shared<beast::flat_buffer>();
      auto req = std::make_shared<http::request<http::string_body>>();
      http::async_read(*sock, *buf, *req, [sock, buf, req](beast::error_code ec, size_t) {
        if (!ec && websocket::is_upgrade(*req))
          utils::ws::Upgrade(std::move(*sock), std::move(*req));
      });
      Accept();
    });
  }

  // A connected client that has read its greeting; returns its client id.
  std::string Open(websocket::stream<tcp::socket>& client) {
    client.next_layer().connect(acceptor_.local_endpoint());
    client.handshake("127.0.0.1", "/ws");
    auto greeting = utils::ws::DecodeFrame(Read(client));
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

  net::io_context ioc_;
  net::io_context client_ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::thread io_[2], events_;
  std::atomic<bool> stop_{false};
  std::vector<std::string> opened_;
};

TEST_F(WsServerTest, JoinGreetingCarriesOwnClientIdAndFramesAreRelabelled) {
  websocket::stream<tcp::socket> client(client_ioc_);
  std::string id = Open(client);
  EXPECT_TRUE(utils::ws::WsIsOnline(id));
  // A browser "join" frame is greeted back, showing the reader put its own id in.
  client.write(
      net::buffer(std::string(R"({"message":"again","type":"join","clientid":"0xforged"})")));
  EXPECT_EQ(utils::ws::DecodeFrame(Read(client)), (utils::ws::Message{"again", "join", id}));
  EXPECT_FALSE(utils::ws::WsSendToClient(id, {"direct", "t", ""}));
  EXPECT_EQ(utils::ws::DecodeFrame(Read(client)), (utils::ws::Message{"direct", "t", ""}));
  client.close(websocket::close_code::normal);
}

TEST_F(WsServerTest, MalformedOrOversizeFrameEndsTheConnection) {
  websocket::stream<tcp::socket> bad_json(client_ioc_);
  std::string id = Open(bad_json);
  bad_json.write(net::buffer(std::string("not json")));
  EXPECT_TRUE(ReadError(bad_json));
  // The clean-up ran before the socket was closed.
  EXPECT_FALSE(utils::ws::WsIsOnline(id));

  websocket::stream<tcp::socket> too_big(client_ioc_);
  Open(too_big);
  too_big.write(net::buffer(std::string(R"({"message":")") + std::string(80, 'x') + "\"}"));
  EXPECT_TRUE(ReadError(too_big));
}

}  // namespace
