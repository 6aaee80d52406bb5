#pragma once
// A thin owner of hiredis's synchronous connection and replies: one place that
// frees them, parses redis_url and turns hiredis's error states into texts.
// Every call waits at most the connection's timeout; hiredis leaves a
// connection that timed out unusable, so a failed call closes it.
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::redis {

// redis://[[user]:password@]host[:port][/db]. The password is a secret: it
// is never part of what `Describe` prints.
struct Address {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string user;
  std::string password;
  int db = 0;

  std::string Describe() const;  // host:port/db
};
// nullopt for anything else than the form above.
std::optional<Address> ParseUrl(std::string_view url);

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};

class Connection {
 public:
  // Connects, authenticates and selects the database within `wait`; every
  // later call waits at most `wait` too (0: no bound, for the subscriber).
  // nullopt and the reason in `error` when any step fails.
  static std::unique_ptr<Connection> Open(const Address& a, std::chrono::milliseconds wait,
                                          std::string* error);

  // One command; nullptr when the connection failed (it is then closed and
  // `Broken` says so). A Redis error reply is returned as a reply.
  Reply Command(const std::vector<std::string>& argv);
  // Several commands written at once, their replies read in order; empty when
  // the connection failed.
  std::vector<Reply> Pipeline(const std::vector<std::vector<std::string>>& commands);
  // Writes a command without reading (for SUBSCRIBE), then reads replies one
  // at a time.
  bool Append(const std::vector<std::string>& argv);
  bool Flush();
  Reply Read();

  // Reads without a bound (a subscription waits for what is published); TCP
  // keep-alive still finds a peer that vanished.
  void WaitForever();

  bool Broken() const { return !ctx_ || ctx_->err != 0; }
  std::string Error() const;

 private:
  explicit Connection(redisContext* c) : ctx_(c) {}
  std::unique_ptr<redisContext, ContextFree> ctx_;
};

// Reply helpers: nullopt / empty / false for any other reply type.
bool IsError(const redisReply* r);
std::optional<std::string> Text(const redisReply* r);
std::optional<long long> Integer(const redisReply* r);
std::vector<std::string> Texts(const redisReply* r);

}  // namespace hub::redis
