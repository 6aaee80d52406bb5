#pragma once
// The /ws endpoint's network side: a Beast WebSocket stream handed to the hub.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace utils::ws {

// Takes over a socket whose request is a WebSocket upgrade (the caller has
// checked boost::beast::websocket::is_upgrade and answers other requests
// itself). Accepts asynchronously within HandshakeTimeout seconds, then
// registers the connection with ConnectInit; failures are logged.
void Upgrade(boost::asio::ip::tcp::socket socket,
             boost::beast::http::request<boost::beast::http::string_body> req);

}  // namespace utils::ws
