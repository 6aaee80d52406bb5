// The chat layer's promises about its own order, with the storage faked and
// the hub's real tables holding fake connections: a message is pushed only
// once it is stored, and a failure shows the client the system's words only.
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "chat/conversation.h"
#include "hub/hub.h"

namespace {

// The order in which the fakes saw things happen.
struct Steps {
  // One mutex-guarded log is shared by the fake storage and every fake page, so a test can check
  // that storing came before pushing.
  std::mutex mu;
  std::vector<std::string> seen;
  void Add(std::string step) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(step));
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// A hub connection that records the decoded message text of each delivered frame under its own
// name, instead of sending the frame anywhere.
class Page : public hub::Connection {
 public:
  Page(Steps& steps, std::string name) : steps_(steps), name_(std::move(name)) {}
  hub::Backlog Deliver(std::shared_ptr<const std::string> frame) override {
    steps_.Add("push to " + name_ + ": " + hub::DecodeFrame(*frame).value().message);
    return {1, frame->size()};
  }
  void Shutdown() override {}
  bool AgentOrigin() const override { return true; }

 private:
  Steps& steps_;
  std::string name_;
};

class SendToVisiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_page_ = Open("agent");
    visiter_page_ = Open("visitor");
    // Binding the visitor page to visitor 7's uid gives the sends for visiter_id 7 a live party.
    // Closing that page, as one test does, makes the visitor count as gone.
    ASSERT_FALSE(hub::WsBindUid(visiter_page_, hub::VisiterUid(7)));
  }
  void TearDown() override {
    hub::close(agent_page_);
    hub::close(visiter_page_);
    // Connecting and closing can queue hub::Msg items. Draining them keeps one test's events out
    // of the next.
    while (hub::Msg.TryPop()) {
    }
  }

  std::string Open(const std::string& name) {
    std::string id = hub::ConnectInit(std::make_shared<Page>(steps_, name));
    while (hub::Msg.TryPop()) {
    }
    return id;
  }

  // Storage whose message store answers `result` after noting the call.
  chat::Storage Fake(models::chatMessage::Stored result) {
    // Only add_message and visiter_profile are faked. The store logs the body before answering, so
    // "store" lands in the log ahead of any push.
    return chat::Storage{
        .add_message =
            [this, result](int64_t, int64_t, int, const models::Message& m, const std::string&,
                           const utils::Row*, const utils::Row*, uint64_t) {
              steps_.Add("store: " + m.body);
              return result;
            },
        .visiter_profile =
            [](int64_t id) {
              // Every profile belongs to business 9, the same business as the agent row.
              return utils::Row{{"id", std::to_string(id)}, {"business_id", "9"}};
            },
    };
  }

  static models::Message Body(const std::string& body) {
    models::Message m;
    m.body = body;
    return m;
  }
  models::chatMessage::Stored StoredAs(int64_t id) const {
    models::chatMessage::Stored stored;
    stored.id = id;
    stored.sender = agent_;
    return stored;
  }
  static models::chatMessage::Stored FailedWith(const std::string& error) {
    models::chatMessage::Stored stored;
    stored.error = error;
    return stored;
  }

  chat::Outcome Send(const std::string& body) {
    return chat::SendToVisiter({.agent = &agent_,
                                .client_id = agent_page_,
                                .party_client_id = visiter_page_,
                                .visiter_id = 7,
                                .message = Body(body)});
  }

  Steps steps_;
  std::string agent_page_, visiter_page_;
  const utils::Row agent_{{"id", "5"}, {"business_id", "9"}, {"online", "1"}, {"nickname", "A"}};
};

// The fake store answers with id 42, which comes back as message_id. The log must show the store
// first and only then the push to the visitor page.
TEST_F(SendToVisiterTest, StoresThenPushes) {
  chat::ScopedStorage storage(Fake(StoredAs(42)));
  const chat::Outcome out = Send("hello");
  EXPECT_EQ(out.code, 200);
  EXPECT_EQ(out.shown, "发送成功");
  EXPECT_EQ(out.data.at("message_id").as_int64(), 42);
  EXPECT_EQ(steps_.All(), (std::vector<std::string>{"store: hello", "push to visitor: hello"}));
}

struct FailedStore {
  std::string error;
  std::string shown;
  std::string cause;
};

void PrintTo(const FailedStore& c, std::ostream* os) {
  *os << c.error;
}

class FailedStoreTest : public SendToVisiterTest,
                        public ::testing::WithParamInterface<FailedStore> {};

// A failed store ends the send with 400, and "store" is the only log entry: nothing reaches either
// page.
TEST_P(FailedStoreTest, PushesNothingAndShowsOnlyTheSystemsWords) {
  chat::ScopedStorage storage(Fake(FailedWith(GetParam().error)));
  const chat::Outcome out = Send("hello");
  EXPECT_EQ(out.code, 400);
  EXPECT_EQ(out.shown, GetParam().shown);
  EXPECT_EQ(out.cause, GetParam().cause);
  EXPECT_EQ(steps_.All(), (std::vector<std::string>{"store: hello"}));
}

// The first error text is shown as given, with no cause. Database errors, one of which names a
// server host, are replaced by chat::kBusy for the client and kept whole as the cause.
INSTANTIATE_TEST_SUITE_P(
    Errors, FailedStoreTest,
    ::testing::Values(
        // The system's own refusal is the client's to read, byte for byte.
        FailedStore{"发送或接收者账号异常", "发送或接收者账号异常", ""},
        // The database's words name tables and keys: the log gets them.
        FailedStore{"Error 1205 (HY000): Lock wait timeout exceeded", chat::kBusy,
                    "Error 1205 (HY000): Lock wait timeout exceeded"},
        FailedStore{"Error 2013 (HY000): Lost connection to server at 'db.internal'", chat::kBusy,
                    "Error 2013 (HY000): Lost connection to server at 'db.internal'"}));

// With the visitor's page closed, the send is refused before storage is called, so the log stays
// empty.
TEST_F(SendToVisiterTest, ARefusalBeforeTheStoreNeitherStoresNorPushes) {
  chat::ScopedStorage storage(Fake(StoredAs(42)));
  hub::close(visiter_page_);  // the visitor has gone
  const chat::Outcome out = Send("hello");
  EXPECT_EQ(std::make_pair(out.code, out.shown),
            std::make_pair(400, std::string("当前游客不在线")));
  EXPECT_TRUE(steps_.All().empty());
}

}  // namespace
