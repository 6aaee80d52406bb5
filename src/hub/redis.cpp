/*
 * Wraps the synchronous hiredis client: ParseUrl turns a redis URL into an Address,
 * Connection::Open connects, sets the per-call timeout, authenticates and selects the database,
 * and the other methods send commands one at a time, pipelined, or append-then-read for
 * subscriptions. Each I/O method returns at once when the context is Broken, so a failed context
 * is never used again. The free reply helpers turn a raw reply into a typed value and give nothing
 * for any other reply type.
 */
#include "hub/redis.h"

#include <cctype>
#include <charconv>

namespace hub::redis {
namespace {

// Splits milliseconds into seconds and microseconds; for example, 2500 ms becomes 2 s and 500000
// µs.
timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Only a whole decimal text counts: "12x" fails because parsing stops before the end, and a value
// too large for int fails on the error code.
bool ToInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The pointers point into the strings of argv, so argv must outlive the hiredis call. The lengths
// make arguments binary-safe, embedded NULs included.
void ToArgv(const std::vector<std::string>& argv, std::vector<const char*>& ptrs,
            std::vector<size_t>& lens) {
  ptrs.clear();
  lens.clear();
  for (const auto& a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
}

}  // namespace

std::string Address::Describe() const {
  return host + ":" + std::to_string(port) + "/" + std::to_string(db);
}

std::optional<Address> ParseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "redis://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  Address a;
  if (auto at = url.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = url.substr(0, at);
    url.remove_prefix(at + 1);
    auto colon = cred.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    a.user = std::string(cred.substr(0, colon));
    a.password = std::string(cred.substr(colon + 1));
  }
  std::string_view hostport = url;
  if (auto slash = url.find('/'); slash != std::string_view::npos) {
    hostport = url.substr(0, slash);
    std::string_view db = url.substr(slash + 1);
    // A trailing "/" with nothing after it keeps db 0.
    if (!db.empty() && (!ToInt(db, a.db) || a.db < 0)) return std::nullopt;
  }
  // A host holding ']' gets no port split, and the character check below then rejects it.
  if (auto colon = hostport.rfind(':');
      colon != std::string_view::npos && hostport.find(']') == std::string_view::npos) {
    if (!ToInt(hostport.substr(colon + 1), a.port) || a.port < 1 || a.port > 65535)
      return std::nullopt;
    hostport = hostport.substr(0, colon);
  }
  if (hostport.empty()) return std::nullopt;
  for (char c : hostport)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
      return std::nullopt;
  a.host = std::string(hostport);
  return a;
}

std::unique_ptr<Connection> Connection::Open(const Address& a, std::chrono::milliseconds wait,
                                             std::string* error) {
  // A wait of 0 connects with no time bound.
  redisContext* c = wait.count() > 0
                        ? redisConnectWithTimeout(a.host.c_str(), a.port, ToTimeval(wait))
                        : redisConnect(a.host.c_str(), a.port);
  // A null context means hiredis could not allocate one.
  if (!c) {
    if (error) *error = "out of memory";
    return nullptr;
  }
  // The context is owned before the error check, so ContextFree frees it on every early return.
  std::unique_ptr<Connection> conn(new Connection(c));
  if (conn->Broken()) {
    if (error) *error = conn->Error();
    return nullptr;
  }
  if (wait.count() > 0) redisSetTimeout(c, ToTimeval(wait));
  // The error text is Redis's error reply, or the context's error when no reply came.
  auto expect_ok = [&](std::vector<std::string> argv, const char* what) {
    Reply r = conn->Command(argv);
    if (r && !IsError(r.get())) return true;
    if (error)
      *error = std::string(what) + ": " + (r ? std::string(r->str, r->len) : conn->Error());
    return false;
  };
  // AUTH takes the password alone or user and password. With no password, a user given alone sends
  // nothing.
  if (!a.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!a.user.empty()) auth.push_back(a.user);
    auth.push_back(a.password);
    if (!expect_ok(auth, "AUTH")) return nullptr;
  }
  // Database 0 is the server's default, so SELECT is sent only for any other db.
  if (a.db != 0 && !expect_ok({"SELECT", std::to_string(a.db)}, "SELECT")) return nullptr;
  return conn;
}

Reply Connection::Command(const std::vector<std::string>& argv) {
  if (Broken()) return nullptr;
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  ToArgv(argv, ptrs, lens);
  void* r = redisCommandArgv(ctx_.get(), static_cast<int>(argv.size()), ptrs.data(), lens.data());
  return Reply(static_cast<redisReply*>(r));
}

// Every command is buffered first, then the replies are read in order. Any failure discards
// replies already read and returns an empty vector, so callers compare sizes.
std::vector<Reply> Connection::Pipeline(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& argv : commands)
    if (!Append(argv)) return {};
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    Reply r = Read();
    if (!r) return {};
    replies.push_back(std::move(r));
  }
  return replies;
}

bool Connection::Append(const std::vector<std::string>& argv) {
  if (Broken()) return false;
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  ToArgv(argv, ptrs, lens);
  return redisAppendCommandArgv(ctx_.get(), static_cast<int>(argv.size()), ptrs.data(),
                                lens.data()) == REDIS_OK;
}

bool Connection::Flush() {
  if (Broken()) return false;
  int done = 0;
  // redisBufferWrite may write only part of the buffer, so it loops until `done` reports it all
  // written.
  while (!done)
    if (redisBufferWrite(ctx_.get(), &done) != REDIS_OK) return false;
  return true;
}

Reply Connection::Read() {
  if (Broken()) return nullptr;
  void* r = nullptr;
  if (redisGetReply(ctx_.get(), &r) != REDIS_OK) return nullptr;
  return Reply(static_cast<redisReply*>(r));
}

void Connection::WaitForever() {
  if (Broken()) return;
  // A zero timeval removes the read timeout set in Open.
  redisSetTimeout(ctx_.get(), timeval{});
  redisEnableKeepAlive(ctx_.get());
}

std::string Connection::Error() const {
  if (!ctx_) return "no connection";
  // An empty errstr falls back to a generic text.
  return ctx_->errstr[0] ? std::string(ctx_->errstr) : "connection failed";
}

bool IsError(const redisReply* r) {
  return r && r->type == REDIS_REPLY_ERROR;
}

std::optional<std::string> Text(const redisReply* r) {
  // Status replies such as "OK" count as text, as well as bulk strings.
  if (!r || (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS)) return std::nullopt;
  return std::string(r->str, r->len);
}

std::optional<long long> Integer(const redisReply* r) {
  if (!r || r->type != REDIS_REPLY_INTEGER) return std::nullopt;
  return r->integer;
}

// Elements that are not text are skipped, so the result can be shorter than the array.
std::vector<std::string> Texts(const redisReply* r) {
  std::vector<std::string> out;
  if (!r || r->type != REDIS_REPLY_ARRAY) return out;
  out.reserve(r->elements);
  for (size_t i = 0; i < r->elements; ++i)
    if (auto t = Text(r->element[i])) out.push_back(std::move(*t));
  return out;
}

}  // namespace hub::redis
