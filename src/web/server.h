#pragma once
// The HTTP listener. I/O threads only read and write; every action runs on the
// worker pool, and its answer goes back to the connection for the async write.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "utils/sync.h"
#include "web/router.h"

namespace web {

// The first I/O context (the hub's timers run on it); each I/O thread runs one.
boost::asio::io_context& Io();

// Runs ioc until it runs out of work. A handler that throws is logged and
// the loop goes on, so the thread and the other connections on it live on.
void RunIo(boost::asio::io_context& ioc);

// Takes over a connection whose request asks for a WebSocket upgrade; the
// last argument is the client address (ClientAddress of the request).
using UpgradeHandler =
    std::function<void(boost::asio::ip::tcp::socket, Request, const std::string&)>;

struct ServerOptions {
  std::string address = "0.0.0.0";
  unsigned short port = 8080;
  size_t io_threads = 2;
  size_t workers = 32;
  // Requests waiting for a worker; past this they are answered 503 at once.
  size_t queue_limit = 2000;
  // A request that waited this long for a worker (0: no bound) is answered 503
  // instead of being served: its caller has waited as long as a request may.
  std::chrono::milliseconds queue_wait_limit{0};
  // Bodies of routes without a body rule of their own (Router::BodyRule):
  // forms. A longer one is answered 413 without being read.
  size_t form_max_bytes = 1024 * 1024;
  // A kept-alive connection waiting for its next request, and a body, may
  // take this long.
  int idle_seconds = 60;
  // A request's head must be complete this long after it began (for a new
  // connection: after it was accepted); the connection closes otherwise.
  int header_timeout_seconds = 10;
  // Live connections from one peer address that is not a trusted proxy
  // (0: no bound); one more is answered 429 and closed at once.
  size_t max_per_ip = 500;
};

// The caller's address. When the peer is one of the trusted proxies (a comma
// list), X-Forwarded-For is read from the right: the first entry (port
// removed) that is not itself a trusted proxy, or the left-most when all are;
// an entry that is not an address gives the peer. Otherwise the peer.
std::string ClientAddress(const std::string& peer, const std::string& forwarded_for,
                          const std::string& trusted_proxies);
// Whether the address is one of the trusted proxies (a comma list), whose
// forwarded headers are believed.
bool TrustedProxy(const std::string& address, const std::string& trusted_proxies);

class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  // WebSocket upgrades of this exact path go to handler instead of the router.
  void OnUpgrade(std::string path, UpgradeHandler handler);
  // Binds, listens and serves; blocks for the life of the process. Throws when
  // the address cannot be bound.
  void Run();

  // The stop, from another thread (nothing happens before Run serves).
  // StopAccepting closes the listening socket and every connection that
  // waits for its next request; a request in hand is still answered, and its
  // connection closes after the answer. WaitForRequests waits until every
  // connection has so ended, or until `deadline`; it returns how many are
  // left. Upgraded connections are no longer the server's.
  void StopAccepting();
  size_t WaitForRequests(std::chrono::steady_clock::time_point deadline);
  // The request workers' queue and work, once the server runs.
  std::optional<utils::TaskPool::Load> WorkerLoad();

 private:
  struct Running;

  const Router& router_;
  ServerOptions options_;
  std::string upgrade_path_;
  UpgradeHandler upgrade_;
  std::mutex running_mu_;
  std::shared_ptr<Running> running_;
};

}  // namespace web
