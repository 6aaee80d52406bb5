// What the chat-path load clients share: N visitor/agent pairs set up on real
// sockets (agent page, log-in, bind; visitor arrival, page, bind), each
// visitor's message sent with Sendcustomer over its own keep-alive HTTP
// connection, and the push of that message read on its agent's socket.
//
// Pair i uses tenant, chat configuration and agent i (username bench_i), as
// bench/seed makes them. Everything runs on one io_context on one thread.
//
// Several server processes joined into one hub: pair i talks to the i-th port
// of --visitor-ports (round robin) for the visitor's page and requests, and
// to the i-th of --agent-ports for the agent's page, log-in and binding. Both
// lists default to --port; "A,B" and "B,A" put every pair's two pages on
// different processes, "A,B" and "A,B" on the same one.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace chatbench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

struct SetupOptions {
  unsigned short port = 8080;
  int pairs = 100;
  int setup_inflight = 32;
  std::string password = "benchpass";
  // Empty: --port.
  std::vector<unsigned short> visitor_ports, agent_ports;
};

extern SetupOptions setup_opt;
extern net::io_context ioc;

// Takes the set-up flags (--port, --pairs, --setup-inflight, --password,
// --visitor-ports, --agent-ports); false when `key` is none of them.
bool SetupFlag(const std::string& key, const std::string& value);

std::string Form(const std::vector<std::pair<std::string, std::string>>& fields);
int Code(const json::value& v);
std::string Msg(const json::value& v);

class Page;
class Client;

// One visitor and its agent, both with their pages open and bound.
class Pair : public std::enable_shared_from_this<Pair> {
 public:
  // An answer to Send: `ok` for code 200; `broken` when the connection is
  // gone (the pair sends no more); `failure` names what went wrong.
  using Answer = std::function<void(bool ok, bool broken, const std::string& failure)>;
  // A chat push of this visitor's message `seq` read on the agent's socket.
  using Push = std::function<void(long seq, Clock::time_point at)>;

  // The visitor's page and requests go to visitor_ep, the agent's to agent_ep.
  Pair(int i, tcp::endpoint visitor_ep, tcp::endpoint agent_ep);
  void Setup(std::function<void()> settled);
  void OnPush(Push fn) { on_push_ = std::move(fn); }
  bool Ready() const { return ready_; }
  // Sends message `seq` ("bench <i> <seq>"); one request at a time per pair.
  void Send(long seq, Answer done);

 private:
  void Call(const std::shared_ptr<Client>& client, const std::string& path,
            std::vector<std::pair<std::string, std::string>> fields,
            std::function<void(json::value)> next);
  void Login(int tries = 0);
  void LoggedIn(json::value v);
  void Arrive();
  void OnAgentFrame(const std::string& frame);
  void Fail(const std::string& err);
  std::vector<std::pair<std::string, std::string>> WithToken(
      std::vector<std::pair<std::string, std::string>> f);

  std::string id_;
  std::shared_ptr<Client> http_, agent_http_;
  std::shared_ptr<Page> agent_, visitor_;
  std::string agent_cid_, visitor_cid_, visiter_id_, visiter_token_;
  std::function<void()> settled_;
  Push on_push_;
  bool ready_ = false;
};

// Sets up pairs 1..setup_opt.pairs, a bounded number at a time, and prints
// the set-up's key=value lines (cross_pairs: those whose two pages are on
// different ports). Returns the pairs; only those Ready() send.
std::vector<std::shared_ptr<Pair>> SetupPairs();

// Runs the io_context for `d` (it may have run out of work before).
void RunFor(std::chrono::duration<double> d);

// The p-th quantile (0..1) by nearest rank; -1 for no samples. Reorders v.
double Percentile(std::vector<double>& v, double p);

// CPU seconds (user + system, every thread) a process has used, from
// /proc/<pid>/stat; -1 when it cannot be read.
double CpuSeconds(int pid);

// CPU of a process between two instants, taken by timers on the io_context.
class CpuWindow {
 public:
  void Arm(int pid, Clock::time_point start, Clock::time_point end);
  // Microseconds of CPU per message, or -1 when not measured.
  double PerMessageUs(long messages) const;

 private:
  std::shared_ptr<double> start_cpu_ = std::make_shared<double>(-1);
  std::shared_ptr<double> end_cpu_ = std::make_shared<double>(-1);
};

}  // namespace chatbench
