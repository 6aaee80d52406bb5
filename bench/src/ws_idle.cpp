// Hub capacity: opens many idle WebSocket connections to /ws from the loopback
// addresses 127.0.0.2..9 (so that 50,000 sockets do not run out of ephemeral
// ports), then watches the server process: RSS before and after, the time one
// keep-alive round needs to reach every socket, and its CPU while idle.
//
//   bench_ws_idle --port P --pid SERVER_PID --conns N [--inflight 256]
//                 [--cpu-seconds 10] [--sources 8]
//   bench_ws_idle --ports P1,P2 --pids PID1,PID2 --conns N ...
//
// With several processes (joined into one hub) the sockets are dealt to the
// ports in turn, and RSS and CPU are those of all the processes together.
// --also-pid P reports the RSS that process P (the hub's Redis) gained per
// socket on its own line.
//
// Prints "key=value" lines that bench/run collects. Every wait is bounded.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::vector<int> ports{8080};
  std::vector<int> pids;
  int also_pid = 0;
  int conns = 1000;
  int inflight = 256;
  int cpu_seconds = 10;
  int sources = 8;
};

std::vector<int> Ints(const std::string& list) {
  std::vector<int> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  return out;
}

long RssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

long RssKiB(const std::vector<int>& pids) {
  long sum = 0;
  for (int pid : pids) sum += RssKiB(pid);
  return sum;
}

// utime + stime of the process, in clock ticks.
long long CpuTicks(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime is 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

long long CpuTicks(const std::vector<int>& pids) {
  long long sum = 0;
  for (int pid : pids) sum += CpuTicks(pid);
  return sum;
}

struct Round {
  Clock::time_point first, last;
  int count = 0;
};

struct State {
  std::mutex mu;
  int connected = 0;
  int failed = 0;
  int joined = 0;
  bool counting = false;  // rounds are only counted once every socket is up
  Clock::time_point counting_since;
  // Keyed by the server's index and the ping's own text (its date): each
  // process sends its own rounds.
  std::map<std::pair<size_t, std::string>, Round> rounds;
  std::vector<int> connected_to;  // by server index
  std::string first_error;
};

std::string PingText(const std::string& frame) {
  if (frame.find("\"type\":\"ping\"") == std::string::npos) return {};
  const std::string key = "\"message\":\"";
  size_t at = frame.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  size_t end = frame.find('"', at);
  return frame.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(net::io_context& ioc, State& st, size_t index, tcp::endpoint server,
       net::ip::address_v4 source, std::function<void()> settled)
      : ws_(ioc),
        st_(st),
        index_(index),
        server_(server),
        source_(source),
        settled_(std::move(settled)) {}

  void Start() {
    auto& sock = ws_.next_layer();
    beast::error_code ec;
    sock.open(tcp::v4(), ec);
    if (!ec) {
      // Let connect() pick the port per destination: a bind() to port 0 would
      // reserve one port per socket across all source addresses.
      int one = 1;
      ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sock.bind(tcp::endpoint(source_, 0), ec);
    }
    if (ec) return Fail(ec, "open/bind");
    sock.async_connect(server_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Fail(ec, "connect");
      self->ws_.async_handshake("127.0.0.1", "/ws", [self](beast::error_code ec) {
        if (ec) return self->Fail(ec, "handshake");
        {
          std::lock_guard lock(self->st_.mu);
          ++self->st_.connected;
          ++self->st_.connected_to[self->index_];
        }
        self->settled_();
        self->Read();
      });
    });
  }

 private:
  void Fail(beast::error_code ec, const char* what) {
    {
      std::lock_guard lock(st_.mu);
      ++st_.failed;
      if (st_.first_error.empty()) st_.first_error = std::string(what) + ": " + ec.message();
    }
    settled_();
  }

  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;  // the server went away; the counters show it
      std::string frame = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      self->OnFrame(frame);
      self->Read();
    });
  }

  void OnFrame(const std::string& frame) {
    auto now = Clock::now();
    std::lock_guard lock(st_.mu);
    if (!joined_) {
      joined_ = true;
      ++st_.joined;
    }
    std::string ping = PingText(frame);
    if (ping.empty() || !st_.counting) return;
    auto [it, fresh] = st_.rounds.try_emplace(std::make_pair(index_, ping));
    if (fresh) it->second.first = now;
    it->second.last = now;
    ++it->second.count;
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  State& st_;
  size_t index_;
  tcp::endpoint server_;
  net::ip::address_v4 source_;
  std::function<void()> settled_;
  bool joined_ = false;
};

template <class Pred>
bool WaitFor(State& st, Pred pred, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(st.mu);
      if (pred()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(st.mu);
  return pred();
}

double Secs(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--port" || k == "--ports")
      o.ports = Ints(argv[i + 1]);
    else if (k == "--pid" || k == "--pids")
      o.pids = Ints(argv[i + 1]);
    else if (k == "--also-pid")
      o.also_pid = v;
    else if (k == "--conns")
      o.conns = v;
    else if (k == "--inflight")
      o.inflight = v;
    else if (k == "--cpu-seconds")
      o.cpu_seconds = v;
    else if (k == "--sources")
      o.sources = v;
  }
  if (o.pids.empty() || o.ports.empty()) {
    std::cerr << "usage: bench_ws_idle --port P --pid SERVER_PID --conns N\n";
    return 2;
  }

  State st;
  net::io_context ioc(1);
  std::vector<tcp::endpoint> servers;
  for (int port : o.ports)
    servers.emplace_back(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  st.connected_to.assign(servers.size(), 0);
  long rss0 = RssKiB(o.pids);
  long also0 = o.also_pid > 0 ? RssKiB(o.also_pid) : 0;

  // Connections are opened with a bounded number in flight; each one that
  // settles (up or failed) starts the next.
  std::atomic<int> next{0};
  std::function<void()> launch;
  launch = [&] {
    int i = next.fetch_add(1);
    if (i >= o.conns) return;
    auto src = net::ip::make_address_v4("127.0.0." + std::to_string(2 + i % o.sources));
    std::make_shared<Conn>(ioc, st, i % servers.size(), servers[i % servers.size()], src, [&] {
      net::post(ioc, launch);
    })->Start();
  };
  auto t_start = Clock::now();
  for (int i = 0; i < std::min(o.inflight, o.conns); ++i) net::post(ioc, launch);
  auto guard = net::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });

  bool all = WaitFor(
      st, [&] { return st.connected + st.failed >= o.conns; }, 120);
  double connect_s = Secs(Clock::now() - t_start);
  int connected;
  {
    std::lock_guard lock(st.mu);
    connected = st.connected;
  }
  WaitFor(
      st, [&] { return st.joined >= connected; }, 30);
  {
    std::lock_guard lock(st.mu);
    st.counting = true;
    st.counting_since = Clock::now();
    std::printf("connected=%d\nfailed=%d\nconnect_seconds=%.2f\njoined=%d\n", st.connected,
                st.failed, connect_s, st.joined);
    if (!st.first_error.empty()) std::printf("first_error=%s\n", st.first_error.c_str());
    if (!all) std::printf("note=not every connection settled within 120 s\n");
  }
  std::fflush(stdout);

  // One full keep-alive round that began after every socket was up. The
  // period is 10 s, so one starts within ~10 s; it must end long before the next.
  // With several processes: one such round of each, the slowest reported.
  std::vector<const Round*> complete;
  bool have_round = WaitFor(
      st,
      [&] {
        complete.assign(servers.size(), nullptr);
        for (auto& [k, r] : st.rounds)
          if (r.count >= st.connected_to[k.first]) complete[k.first] = &r;
        for (auto* r : complete)
          if (!r) return false;
        return true;
      },
      25);
  {
    std::lock_guard lock(st.mu);
    if (have_round) {
      double slowest = 0;
      int reached = 0;
      for (auto* r : complete) {
        slowest = std::max(slowest, Secs(r->last - r->first));
        reached += r->count;
      }
      std::printf("round_seconds=%.3f\nround_reached=%d\n", slowest, reached);
    } else {
      int best = 0;
      for (auto& [k, r] : st.rounds) best = std::max(best, r.count);
      std::printf("round_seconds=incomplete\nround_reached=%d\n", best);
    }
  }
  std::fflush(stdout);

  std::this_thread::sleep_for(std::chrono::seconds(1));
  long rss1 = RssKiB(o.pids);
  std::printf("rss_before_kib=%ld\nrss_after_kib=%ld\n", rss0, rss1);
  if (connected > 0) std::printf("rss_per_conn_bytes=%.0f\n", (rss1 - rss0) * 1024.0 / connected);
  if (connected > 0 && o.also_pid > 0)
    std::printf("also_rss_per_conn_bytes=%.0f\n",
                (RssKiB(o.also_pid) - also0) * 1024.0 / connected);

  // Idle CPU over one keep-alive period (it includes one round).
  long long c0 = CpuTicks(o.pids);
  auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.cpu_seconds));
  long long c1 = CpuTicks(o.pids);
  double wall = Secs(Clock::now() - w0);
  double pct = 100.0 * (c1 - c0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
  std::printf("idle_cpu_percent=%.2f\n", pct);
  std::fflush(stdout);
  // The sockets close with the process; the server is restarted per level.
  std::_Exit(0);
}
