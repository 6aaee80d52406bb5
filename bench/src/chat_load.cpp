// Chat path in a closed loop: N visitor/agent pairs (chat_common.h), each
// visitor sending with Sendcustomer as soon as its previous message was
// answered. The latency is taken from the moment the request is written to
// the moment the push is read on the agent's socket; N senders in a closed
// loop see N ÷ throughput on average, whatever the server does.
//
//   bench_chat --port P --pairs N [--warmup 3] [--seconds 15] [--setup-inflight 32]
//              [--password benchpass] [--pid SERVER_PID] [--db-pid MARIADB_PID]
//              [--visitor-ports P1,P2] [--agent-ports P2,P1]
//
// With --pid / --db-pid it also reports each process's CPU per message
// answered over the measured window. --visitor-ports / --agent-ports spread
// the pairs over several processes (chat_common.h). Prints "key=value" lines.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unordered_map>

#include "chat_common.h"

using namespace chatbench;

namespace {

int warmup = 3, seconds = 15, server_pid = 0, db_pid = 0;

// Measurement window: counted only between these two instants.
Clock::time_point window_start, window_end;
bool sending = false;
long sent_ok = 0, sent_failed = 0, pushes = 0;
std::vector<double> latencies_ms;
std::map<std::string, long> failures;  // answer code + message -> count

bool InWindow(Clock::time_point t) {
  return t >= window_start && t < window_end;
}

struct Sender {
  std::shared_ptr<Pair> pair;
  long seq = 0;
  // A push may come after the answer, when the next message is already on its
  // way: each message keeps its own send time until its push is read.
  std::unordered_map<long, Clock::time_point> unpushed;
};

void Send(const std::shared_ptr<Sender>& s) {
  if (!sending || !s->pair->Ready()) return;
  ++s->seq;
  s->unpushed[s->seq] = Clock::now();
  // One that was never pushed is not waited for long.
  s->unpushed.erase(s->seq - 64);
  s->pair->Send(s->seq, [s](bool ok, bool broken, const std::string& failure) {
    bool counted = InWindow(Clock::now());
    if (ok) {
      if (counted) ++sent_ok;
    } else {
      if (counted) ++sent_failed;
      ++failures[failure];
      if (broken) return;  // the connection is gone: this pair stops
    }
    Send(s);
  });
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (SetupFlag(k, v)) continue;
    if (k == "--warmup")
      warmup = std::atoi(v.c_str());
    else if (k == "--seconds")
      seconds = std::atoi(v.c_str());
    else if (k == "--pid")
      server_pid = std::atoi(v.c_str());
    else if (k == "--db-pid")
      db_pid = std::atoi(v.c_str());
  }
  auto pairs = SetupPairs();
  std::vector<std::shared_ptr<Sender>> senders;
  for (auto& p : pairs) {
    if (!p->Ready()) continue;
    auto s = std::make_shared<Sender>();
    s->pair = p;
    p->OnPush([raw = s.get()](long seq, Clock::time_point at) {
      auto it = raw->unpushed.find(seq);
      if (it == raw->unpushed.end()) return;
      if (InWindow(at)) {
        ++pushes;
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(at - it->second).count());
      }
      raw->unpushed.erase(it);
    });
    senders.push_back(s);
  }
  if (senders.empty()) return 1;

  window_start = Clock::now() + std::chrono::seconds(warmup);
  window_end = window_start + std::chrono::seconds(seconds);
  CpuWindow server_cpu, db_cpu;
  server_cpu.Arm(server_pid, window_start, window_end);
  db_cpu.Arm(db_pid, window_start, window_end);
  sending = true;
  for (auto& s : senders) Send(s);
  RunFor(window_end - Clock::now());
  sending = false;
  // Let in-flight answers come back so their sockets are not torn mid-request.
  RunFor(std::chrono::milliseconds(500));

  std::printf("messages=%ld\nfailed=%ld\nmessages_per_s=%.0f\npushes=%ld\n", sent_ok, sent_failed,
              sent_ok / static_cast<double>(seconds), pushes);
  std::printf("p50_ms=%.2f\np99_ms=%.2f\n", Percentile(latencies_ms, 0.50),
              Percentile(latencies_ms, 0.99));
  if (server_pid) std::printf("server_cpu_us_per_msg=%.0f\n", server_cpu.PerMessageUs(sent_ok));
  if (db_pid) std::printf("db_cpu_us_per_msg=%.0f\n", db_cpu.PerMessageUs(sent_ok));
  for (auto& [k, n] : failures) std::printf("failure=%ld x %s\n", n, k.c_str());
  std::fflush(stdout);
  std::_Exit(0);
}
