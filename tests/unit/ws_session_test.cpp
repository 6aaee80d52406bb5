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

#include "chat/events.h"
#include "hub/hub.h"
#include "utils/settings.h"
#include "utils/sync.h"
#include "web/ws/limits.h"
#include "web/ws/out_queue.h"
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
    small_frames_.emplace([](utils::Settings& s) {
      s.ws_max_frame = 64;
      // Floods below are about the reader and the queue, not the frame rate.
      s.ws_frames_per_second = 1000000;
      s.ws_frames_burst = 1000000;
    });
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
        if (auto ev = hub::Msg.PopFor(std::chrono::milliseconds(20))) chat::HandleHubEvent(*ev);
    });
  }
  void TearDown() override {
    // Sessions must be gone from the hub before their io_context is.
    for (const auto& id : opened_)
      while (hub::WsIsOnline(id)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto& c : ioc_) c.stop();
    for (auto& t : io_) t.join();
    // The pending accept holds a socket of the other context: it must finish
    // (aborted) while both contexts are still alive.
    acceptor_.close();
    ioc_[0].restart();
    ioc_[0].poll();
    stop_ = true;
    events_.join();
    small_frames_.reset();
    side_.reset();
  }

  void Accept() {
    acceptor_.async_accept(ioc_[next_++ % 2], [this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto sock = std::make_shared<tcp::socket>(std::move(socket));
      auto buf = std::make_shared<beast::flat_buffer>();
      auto req = std::make_shared<http::request<http::string_body>>();
      http::async_read(*sock, *buf, *req, [sock, buf, req](beast::error_code ec, size_t) {
        if (!ec && websocket::is_upgrade(*req))
          web::ws::Upgrade(std::move(*sock), std::move(*req), "127.0.0.1");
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

  // One masked client frame (the zero mask leaves the payload as it is).
  static std::string ClientFrame(uint8_t b0, const std::string& payload) {
    std::string f(1, static_cast<char>(b0));
    f += static_cast<char>(0x80 | payload.size());  // payloads here are short
    f.append(4, '\0');
    return f + payload;
  }

  // The next server frame: its opcode and payload (short frames only).
  static std::pair<int, std::string> NextFrame(tcp::socket& s) {
    unsigned char h[2];
    net::read(s, net::buffer(h));
    std::string payload(h[1] & 0x7F, '\0');
    net::read(s, net::buffer(payload));
    return {h[0] & 0x0F, payload};
  }

  net::io_context ioc_[2];
  net::io_context client_ioc_;
  tcp::acceptor acceptor_{ioc_[0]};
  size_t next_ = 0;  // only the acceptor's handler touches it
  std::thread io_[2], events_;
  std::atomic<bool> stop_{false};
  std::vector<std::string> opened_;
  std::optional<utils::ScopedSettings> small_frames_;
  // Departure notices read the database: a pool without threads only counts them.
  std::unique_ptr<utils::ScopedSideWork> side_;
  size_t notices() { return side_->pool().WaitIdleUntil({}).queued; }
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
  // A refusal is an answer like any other: a browser must not sniff it either.
  EXPECT_NE(all.find("X-Content-Type-Options: nosniff"), std::string::npos) << all;
}

TEST_F(WsServerTest, AFloodOfEmptyFramesLeavesTheThreadToOthers) {
  // Sockets are dealt to the two I/O threads in turn: the flooder and the
  // probe share the first.
  tcp::socket flood = RawOpen();
  websocket::stream<tcp::socket> other(client_ioc_), probe(client_ioc_);
  Open(other);
  std::string probe_id = Open(probe);
  // A message opened and never finished: empty non-final continuations, sent
  // until the probe is answered, or until far more than one wake-up's worth.
  std::string chunk;
  for (int i = 0; i < 10000; ++i) chunk += ClientFrame(0x00, "");
  net::write(flood, net::buffer(ClientFrame(0x01, "{")));
  std::atomic<bool> answered{false}, flood_ended_first{false};
  std::thread flooder([&] {
    for (size_t sent = 0; !answered; sent += chunk.size()) {
      if (sent > 16u * 1024 * 1024) {
        flood_ended_first = true;
        return;
      }
      beast::error_code ec;
      net::write(flood, net::buffer(chunk), ec);
      if (ec) return;
    }
  });
  probe.write(net::buffer(std::string(R"({"message":"here","type":"join"})")));
  EXPECT_EQ(hub::DecodeFrame(Read(probe)), (hub::Message{"here", "join", probe_id}));
  answered = true;
  beast::error_code ec;
  flood.shutdown(tcp::socket::shutdown_send, ec);  // ends a write that waits for room
  flooder.join();
  EXPECT_FALSE(flood_ended_first);
  // A reset: the server need not read what is still on its way.
  flood.set_option(net::socket_base::linger(true, 0), ec);
  flood.close(ec);
}

TEST_F(WsServerTest, UnreadPingsAreAnsweredByTheLatestPong) {
  tcp::socket s = RawOpen();
  std::string bytes;
  for (int i = 0; i < 200; ++i) bytes += ClientFrame(0x89, std::to_string(i));
  bytes += ClientFrame(0x81, R"({"message":"end","type":"join"})");
  net::write(s, net::buffer(bytes));
  std::vector<std::string> pongs;
  for (;;) {
    auto [op, payload] = NextFrame(s);
    if (op == 0x0A) pongs.push_back(payload);
    if (op == 0x01 && payload.find(R"("end")") != std::string::npos) break;
  }
  ASSERT_FALSE(pongs.empty());
  EXPECT_LT(pongs.size(), 50u);
  EXPECT_EQ(pongs.back(), "199");
}

TEST_F(WsServerTest, AConnectionPastItsFrameRateIsClosed) {
  utils::ScopedSettings slow([](utils::Settings& s) {
    s.ws_frames_per_second = 1;
    s.ws_frames_burst = 5;
  });
  // Within the burst: four pings and a message, all answered.
  websocket::stream<tcp::socket> polite(client_ioc_);
  std::string id = Open(polite);
  for (int i = 0; i < 4; ++i) polite.ping("");
  polite.write(net::buffer(std::string(R"({"message":"ok","type":"join"})")));
  EXPECT_EQ(hub::DecodeFrame(Read(polite)), (hub::Message{"ok", "join", id}));
  // Past it, whatever the frames: closed with "policy violation".
  tcp::socket rude = RawOpen();
  std::string bytes;
  for (int i = 0; i < 10; ++i) bytes += ClientFrame(0x8A, "");
  bytes += ClientFrame(0x81, R"({"message":"too late","type":"join"})");
  net::write(rude, net::buffer(bytes));
  ASSERT_EQ(NextFrame(rude), std::make_pair(0x08, std::string("\x03\xf0", 2)));
  EXPECT_EQ(ReadToEnd(rude), "");
}

TEST_F(WsServerTest, ALevelFrameIsActedOnOncePerConnection) {
  // The notice reads the database: here it is only counted.
  side_ = std::make_unique<utils::ScopedSideWork>(0, 1000);
  websocket::stream<tcp::socket> client(client_ioc_);
  std::string id = Open(client);
  ASSERT_FALSE(hub::WsBindUid(id, "visiter_7"));
  for (int i = 0; i < 3; ++i)
    client.write(net::buffer(std::string(R"({"message":"","type":"level"})")));
  // The event task takes events in order: once this is back, the levels are done.
  client.write(net::buffer(std::string(R"({"message":"after","type":"join"})")));
  EXPECT_EQ(hub::DecodeFrame(Read(client)), (hub::Message{"after", "join", id}));
  EXPECT_EQ(notices(), 1u);
  client.close(websocket::close_code::normal);
}

TEST_F(WsServerTest, ASilentPeerIsClosedAndAnnouncedWhileOneAnsweringPingsStays) {
  utils::ScopedSettings quick([](utils::Settings& s) { s.ws_idle_timeout_s = 1; });
  // The departure notice reads the database: here it is only counted.
  side_ = std::make_unique<utils::ScopedSideWork>(0, 1000);
  tcp::socket silent = RawOpen();
  const std::string silent_id = opened_.back();
  ASSERT_FALSE(hub::WsBindUid(silent_id, "visiter_8"));
  tcp::socket polite = RawOpen();
  const std::string polite_id = opened_.back();
  // The polite peer says nothing but a pong to each ping frame, for three
  // times the allowed silence.
  int pings = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    auto [op, payload] = NextFrame(polite);
    if (op != 0x9) continue;
    ++pings;
    net::write(polite, net::buffer(ClientFrame(0x8A, payload)));
  }
  EXPECT_GE(pings, 3);
  EXPECT_TRUE(hub::WsIsOnline(polite_id));
  // The silent one was pinged, then told "going away", then closed, and its
  // departure went the way of any end.
  EXPECT_FALSE(hub::WsIsOnline(silent_id));
  const std::string rest = ReadToEnd(silent);
  EXPECT_EQ(rest.rfind(std::string("\x89\x00", 2), 0), 0u);
  EXPECT_TRUE(rest.ends_with(std::string("\x88\x02\x03\xe9", 4)));
  for (int i = 0; i < 500 && notices() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(notices(), 1u);
}

TEST(WsTokenBucket, BurstThenSteadyRate) {
  using std::chrono::milliseconds;
  using Clock = web::ws::TokenBucket::Clock;
  web::ws::TokenBucket b;
  const Clock::time_point t0(std::chrono::hours(1));
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(b.Take(t0, 20, 50)) << i;
  EXPECT_FALSE(b.Take(t0, 20, 50));
  // One token every 50 ms.
  EXPECT_FALSE(b.Take(t0 + milliseconds(49), 20, 50));
  EXPECT_TRUE(b.Take(t0 + milliseconds(50), 20, 50));
  EXPECT_FALSE(b.Take(t0 + milliseconds(50), 20, 50));
  // A quiet second gives 20 more.
  const auto t1 = t0 + milliseconds(1050);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(b.Take(t1, 20, 50)) << i;
  EXPECT_FALSE(b.Take(t1, 20, 50));
  // A sender that keeps to the rate is never refused.
  for (int i = 1; i <= 1000; ++i) EXPECT_TRUE(b.Take(t1 + milliseconds(50 * i), 20, 50)) << i;
  // A long silence fills the bucket to the burst, no further.
  const auto t2 = t1 + std::chrono::hours(2);
  int taken = 0;
  while (b.Take(t2, 20, 50)) ++taken;
  EXPECT_EQ(taken, 50);
}

TEST(WsAddressSlots, EachAddressIsCapped) {
  web::AddressSlots slots;
  const std::string* a1 = slots.Acquire("10.0.0.1", 2);
  const std::string* a2 = slots.Acquire("10.0.0.1", 2);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(slots.Acquire("10.0.0.1", 2));
  const std::string* b = slots.Acquire("10.0.0.2", 2);
  EXPECT_TRUE(b);
  slots.Release(a1);
  EXPECT_EQ(slots.Count("10.0.0.1"), 1u);
  const std::string* a3 = slots.Acquire("10.0.0.1", 2);
  EXPECT_TRUE(a3);
  for (auto* slot : {a2, a3, b}) slots.Release(slot);
  EXPECT_EQ(slots.Count("10.0.0.1"), 0u);
  EXPECT_EQ(slots.Count("10.0.0.2"), 0u);
  EXPECT_FALSE(slots.Acquire("10.0.0.3", 0));
  EXPECT_EQ(slots.Count("10.0.0.3"), 0u);
}

TEST(WsOutQueue, PongsCoalesceAndCountLikeAnyFrame) {
  using web::ws::Opcode;
  auto text = [](const char* s) {
    return web::ws::OutFrame{std::make_shared<const std::string>(s), Opcode::kText};
  };
  auto pong = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  web::ws::OutQueue q;
  bool start = false;
  auto b = q.Push(text("0123456789"), start);
  EXPECT_TRUE(start);
  // A thousand pings while the writer is stuck: one pong waits, the latest.
  for (int i = 0; i < 1000; ++i) b = q.Pong(pong("p" + std::to_string(i)), start);
  EXPECT_FALSE(start);
  EXPECT_EQ(b.frames, 2u);
  EXPECT_EQ(b.bytes, 14u);
  b = q.Push(text("abc"), start);
  EXPECT_EQ(b.frames, 3u);
  EXPECT_EQ(b.bytes, 17u);
  // The pong goes next, then the rest in order; the bytes go back as they leave.
  ASSERT_TRUE(q.Advance());
  EXPECT_EQ(q.Current().op, Opcode::kPong);
  EXPECT_EQ(*q.Current().payload, "p999");
  EXPECT_EQ(q.Size().bytes, 7u);
  ASSERT_TRUE(q.Advance());
  EXPECT_EQ(*q.Current().payload, "abc");
  EXPECT_FALSE(q.Advance());
  EXPECT_EQ(q.Size().frames, 0u);
  EXPECT_EQ(q.Size().bytes, 0u);
  // An idle writer sends a pong at once; a closing connection drops what waits.
  q.Pong(pong("now"), start);
  EXPECT_TRUE(start);
  q.Push(text("12345"), start);
  q.Pong(pong("later"), start);
  q.DropWaiting();
  EXPECT_EQ(q.Size().frames, 1u);
  EXPECT_EQ(q.Size().bytes, 3u);
}

}  // namespace
