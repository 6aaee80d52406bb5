#pragma once
// The /ws endpoint's network side: a WebSocket connection on the bare socket,
// handed to the hub.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <string>

namespace web::ws {

// Takes over a socket whose request is a WebSocket upgrade (the caller has
// checked boost::beast::websocket::is_upgrade and answers other requests
// itself). Answers the handshake within hub::HandshakeTimeout seconds, then
// registers the connection with hub::ConnectInit; failures are logged. A client
// address (as the request context computed it) holding `ws_max_per_ip` live
// connections is answered 429 instead. The socket must belong to an
// io_context that one thread runs: the connection's handlers rely on never
// running concurrently.
void Upgrade(boost::asio::ip::tcp::socket socket,
             boost::beast::http::request<boost::beast::http::string_body> req,
             const std::string& client_address);

// Live connections are pinged (WebSocket ping frames, which browsers answer
// with pongs by themselves) with the hub's keep-alive, and one from which
// nothing has been read for `ws_idle_timeout_s` is closed with the departure
// notices of any end (hub::ReaderGone).

// The stop: refuses further upgrades and sends every live connection a close
// with status 1001 (going away), after the frame it is writing. Returns at once.
void CloseAll();
// Waits until every connection has answered its close or ended, or until
// `deadline`; then ends those still open (departures announced as usual).
// Returns how many had to be ended so.
size_t AwaitClosed(std::chrono::steady_clock::time_point deadline);

}  // namespace web::ws
