#pragma once
// The /ws endpoint's network side: a WebSocket connection on the bare socket,
// handed to the hub.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

namespace utils::ws {

// Takes over a socket whose request is a WebSocket upgrade (the caller has
// checked boost::beast::websocket::is_upgrade and answers other requests
// itself). Answers the handshake within HandshakeTimeout seconds, then
// registers the connection with ConnectInit; failures are logged. A client
// address (as the request context computed it) holding `ws_max_per_ip` live
// connections is answered 429 instead. The socket must belong to an
// io_context that one thread runs: the connection's handlers rely on never
// running concurrently.
void Upgrade(boost::asio::ip::tcp::socket socket,
             boost::beast::http::request<boost::beast::http::string_body> req,
             const std::string& client_address);

}  // namespace utils::ws
