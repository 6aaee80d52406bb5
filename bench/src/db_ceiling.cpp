// Database ceiling: the least statement work one visitor message costs, driven
// straight through the MariaDB C client, with no server in between. One
// sequence = read the visitor, read the agent, insert the message, update the
// visitor, raise the two daily counters (each its own autocommit, as the chat
// path does them).
//
//   bench_db_ceiling --socket S --db NAME [--threads 32] [--seconds 20] [--pairs 1000]
//
// Works on the rows that bench/run seeds: tenant, agent and visitor i for
// i = 1..pairs. Prints "key=value" lines.
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Run settings with their defaults; main fills them from the command line, and every worker thread
// reads them by reference.
struct Options {
  std::string socket;
  std::string db = "velinor_bench";
  int threads = 32;
  int seconds = 20;
  int pairs = 1000;
};

// Formats the current local time with a strftime pattern. The longest pattern used, "%Y-%m-%d
// %H:%M:%S", gives 19 characters, well within the 32-byte buffer.
std::string Today(const char* fmt) {
  char buf[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// Runs one statement and returns false on any client error. When fetch is set, the whole result is
// stored and drained, then freed, so the connection is ready for the next statement.
bool Exec(MYSQL* c, const std::string& sql, bool fetch) {
  if (mysql_real_query(c, sql.data(), sql.size()) != 0) return false;
  if (fetch) {
    MYSQL_RES* r = mysql_store_result(c);
    if (!r) return false;
    while (mysql_fetch_row(r)) {
    }
    mysql_free_result(r);
  }
  return true;
}

}  // namespace

// Each thread owns one connection and loops over full sequences until stop is set. main measures
// only the window between go and stop.
int main(int argc, char** argv) {
  Options o;
  // Flags come in flag/value pairs, and unknown flags are skipped. A trailing flag with no value
  // is ignored, and a non-numeric value reads as 0 through atoi.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--socket")
      o.socket = v;
    else if (k == "--db")
      o.db = v;
    else if (k == "--threads")
      o.threads = std::atoi(v.c_str());
    else if (k == "--seconds")
      o.seconds = std::atoi(v.c_str());
    else if (k == "--pairs")
      o.pairs = std::atoi(v.c_str());
  }
  // pairs is the modulus of the row picker, so it must be at least 1.
  if (o.socket.empty() || o.pairs < 1) {
    std::fprintf(stderr, "usage: bench_db_ceiling --socket S --db NAME\n");
    return 2;
  }
  mysql_library_init(0, nullptr, nullptr);

  // done counts whole sequences that succeeded. errors counts failed connects and failed
  // sequences.
  std::atomic<long> done{0}, errors{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      MYSQL* c = mysql_init(nullptr);
      // A failed connect counts as one error and ends the thread, so the run continues with fewer
      // threads.
      if (!mysql_real_connect(c, nullptr, "root", nullptr, o.db.c_str(), 0, o.socket.c_str(), 0)) {
        std::fprintf(stderr, "connect: %s\n", mysql_error(c));
        ++errors;
        return;
      }
      Exec(c, "SET NAMES utf8mb4", false);
      Exec(c, "SET SESSION sql_mode='NO_ENGINE_SUBSTITUTION'", false);
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      unsigned seq = 0;
      // The day and hour are taken once per thread. A run that crosses midnight keeps writing the
      // counters of the day it started.
      const std::string day = Today("%Y-%m-%d");
      const std::string hour = Today("%H");
      while (!stop) {
        // Spread over the seeded pairs the way concurrent visitors are.
        int p = 1 + static_cast<int>((static_cast<unsigned>(t) * 7919u + seq++ * 31u) %
                                     static_cast<unsigned>(o.pairs));
        // seq has already been incremented here. With t=2 and pairs=1000, the first pass gives
        // p=1+(15838%1000)=839 and the next gives p=870, so the first message body is "bench
        // message 1".
        std::string id = std::to_string(p);
        std::string now = Today("%Y-%m-%d %H:%M:%S");
        std::string body = "bench message " + std::to_string(seq);
        // The && chain stops at the first failing statement. Its later statements are skipped, and
        // the whole sequence counts as one error.
        bool ok =
            Exec(c, "SELECT * FROM `chat_visiter` WHERE `id` = '" + id + "' LIMIT 1", true) &&
            Exec(c, "SELECT * FROM `business_user` WHERE `id` = '" + id + "' LIMIT 1", true) &&
            Exec(c,
                 "INSERT INTO `chat_message` (`business_id`,`business_technique_id`,"
                 "`business_chat_id`,`client_id`,`send_id`,`send_nickname`,`send_headimg`,"
                 "`receive_id`,`receive_nickname`,`receive_headimg`,`receive_type`,"
                 "`message_type`,`message`,`deletes`,`source_id`,`create_time`) VALUES ('" +
                     id + "','0','" + id + "','0x0000000000000001|0x0000000000000002','" + id +
                     "','bench visitor','/static/uploadfile/headimg/visiter.jpg','" + id +
                     "','bench agent','/static/uploadfile/headimg/business.jpg','1','text','" +
                     body + "','0','1','" + now + "')",
                 false) &&
            Exec(c,
                 "UPDATE `chat_visiter` SET `update_time` = '" +
                     std::to_string(std::time(nullptr)) + "', `unread` = '" + std::to_string(seq) +
                     "', `message` = '{\"message\":\"" + body +
                     "\"}', `online` = '1', `business_user_id` = '" + id + "' WHERE `id` = '" + id +
                     "'",
                 false) &&
            Exec(c,
                 "INSERT INTO `statistics_chat` (`business_id`,`dates`,`create_time`,"
                 "`visiter_sums`,`old_visiter`) VALUES ('" +
                     id + "','" + day + "','" + now +
                     "',1,1) ON DUPLICATE KEY UPDATE `visiter_sums` = `visiter_sums` + 1, "
                     "`old_visiter` = `old_visiter` + 1",
                 false) &&
            Exec(c,
                 "INSERT INTO `statistics_city` (`business_id`,`province`,`city`,`dates`,"
                 "`times`,`chat_sums`,`create_time`) VALUES ('" +
                     id + "','','','" + day + "','" + hour + "',1,'" + now +
                     "') ON DUPLICATE KEY UPDATE `chat_sums` = `chat_sums` + 1",
                 false);
        if (ok)
          ++done;
        else
          ++errors;
      }
      // Each thread that connected closes its own connection and releases its client thread state
      // before it ends.
      mysql_close(c);
      mysql_thread_end();
    });
  }
  // The pause gives threads time to connect before the clock starts. A thread still connecting
  // joins the load late.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  go = true;
  auto t0 = Clock::now();
  // d0 is read right after go, so any sequence finished before then is left out of the count.
  long d0 = done;
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  // d1 is read before stop is set. Sequences that finish while threads are being joined are not
  // counted, but their errors are.
  long d1 = done;
  // The rate divides by the measured wall time rather than by o.seconds, so oversleeping does not
  // inflate the result.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("threads=%d\nseconds=%.1f\nsequences=%ld\nerrors=%ld\nsequences_per_s=%.0f\n",
              o.threads, secs, d1 - d0, errors.load(), (d1 - d0) / secs);
  // Called only after every thread has joined and ended its client state.
  mysql_library_end();
  return 0;
}
