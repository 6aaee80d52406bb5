/*
 * Checks two codecs from the hub. The first is relay messages: EncodeRelay writes them and
 * DecodeRelay reads them back. The second is the Redis connection URL parser. The round trips
 * cover every Relay kind with its target, its second field, its frame and its skip list. The URL
 * cases pin port 6379 and db 0 as defaults, show how user and password are split, and check that
 * Describe leaves the password out.
 */
#include <gtest/gtest.h>

#include "hub/redis.h"
#include "hub/relay.h"

namespace {

using hub::Relay;

TEST(Relay, EveryKindReadsBackAsWritten) {
  const std::vector<Relay> cases = {
      {Relay::Kind::kUid,
       "visiter_7",
       "",
       R"({"message":"a\"b","type":"text","clientid":""})",
       {"0x01", "0x02"}},
      {Relay::Kind::kClient, "0xabc", "", "{}", {}},
      {Relay::Kind::kAll, "", "node-1", "{\"x\":1}", {"0x03"}},
      {Relay::Kind::kBind, "0xabc", "business_3", "", {}},
      {Relay::Kind::kJoin, "0xabc", "customer3", "", {}},
      {Relay::Kind::kLeave, "0xabc", "customer3", "", {}},
      {Relay::Kind::kClose, "0xabc", "", "", {}},
      {Relay::Kind::kOffline, "business_3", "", "", {}},
  };
  for (const auto& r : cases) {
    // Each case must decode to a value equal to the original. The encoded text is printed on
    // failure so the wire form can be seen.
    auto back = hub::DecodeRelay(hub::EncodeRelay(r));
    ASSERT_TRUE(back) << hub::EncodeRelay(r);
    EXPECT_EQ(*back, r) << hub::EncodeRelay(r);
  }
}

TEST(Relay, RefusesWhatItCannotHaveWritten) {
  // Each text must decode to an empty result. The last two show that skip must be an array, and
  // that its entries must be texts.
  for (const char* text : {
           "",
           "[]",
           "not json",
           R"({"op":"nope","to":"x"})",
           R"({"to":"x"})",
           R"({"op":"uid","to":"visiter_1"})",     // nothing to deliver
           R"({"op":"bind","to":"0xabc"})",        // no uid
           R"({"op":"client","frame":"{}"})",      // no page
           R"({"op":"offline"})",                  // no uid
           R"({"op":"uid","to":1,"frame":"{}"})",  // not a text
           R"({"op":"uid","to":"u","frame":"{}","skip":"0x1"})",
           R"({"op":"uid","to":"u","frame":"{}","skip":[1]})",
       })
    EXPECT_FALSE(hub::DecodeRelay(text)) << text;
}

TEST(RedisUrl, ReadsTheFormsItTakes) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* user;
    const char* password;
    int db;
  };
  // The case with a password shows that the user part ends at the last '@' before the host. It is
  // then split at its first ':', so a password may itself hold '@' and ':'.
  for (const Case& c : {
           Case{"redis://127.0.0.1:6379/0", "127.0.0.1", 6379, "", "", 0},
           Case{"redis://cache.internal", "cache.internal", 6379, "", "", 0},
           Case{"redis://cache:6380/2", "cache", 6380, "", "", 2},
           Case{"redis://:s3cr@t:x@10.0.0.5:7000/1", "10.0.0.5", 7000, "", "s3cr@t:x", 1},
           Case{"redis://hub:pw@redis-1:6379", "redis-1", 6379, "hub", "pw", 0},
       }) {
    auto a = hub::redis::ParseUrl(c.url);
    ASSERT_TRUE(a) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->user, c.user) << c.url;
    EXPECT_EQ(a->password, c.password) << c.url;
    EXPECT_EQ(a->db, c.db) << c.url;
    // What the logs show never carries the password.
    if (*c.password) {
      EXPECT_EQ(a->Describe().find(c.password), std::string::npos);
    }
  }
  // These are refused: no scheme or a wrong scheme, an empty host, port 0 or a port above 65535, a
  // port or db that is not a number, a user part without ':', a space in the host, and a negative
  // db.
  for (const char* bad :
       {"", "127.0.0.1:6379", "http://x:1", "redis://", "redis://h:0", "redis://h:70000",
        "redis://h:port", "redis://h/x", "redis://pw@h", "redis://h h:1", "redis://h:1/-1"})
    EXPECT_FALSE(hub::redis::ParseUrl(bad)) << bad;
}

}  // namespace
