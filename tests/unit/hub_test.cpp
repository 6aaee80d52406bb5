/*
 * Drives the hub's connection registry with fake connections and no sockets. FakeConn records each
 * frame the hub delivers and reports a backlog, so a test can see what every page received and
 * when the hub shut a slow one. HubTest registers pages through ConnectInit, binds uids, and
 * drains the shared event queue Msg between steps. Its RunEvents hands events to
 * chat::HandleHubEvent as the event task would, counting side tasks queued on a pool with no
 * threads. Every test shares the hub's global state, so TearDown closes each page it opened and
 * empties the queue.
 */
#include "hub/hub.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "chat/events.h"
#include "utils/settings.h"
#include "utils/sync.h"

namespace hub {
// Declared inside namespace hub so that gtest finds it by argument-dependent lookup and prints a
// failing Message as its encoded JSON.
void PrintTo(const Message& m, std::ostream* os) {
  *os << EncodeMessage(m);
}
}  // namespace hub

namespace ws = hub;
using ws::Event;
using ws::Message;
using ws::Origin;

namespace {

// A connection whose outgoing queue is a vector; "stalled" means its writer
// never drains, so every frame stays queued.
class FakeConn : public ws::Connection {
 public:
  // The Backlog it returns is what the hub compares against its limits. A shut connection reports
  // an empty backlog. A connection that drains normally reports just this frame, as if the others
  // had already been written. A stalled one reports every frame it ever got: three 400-character
  // frames give a count of 3 and the sum of their sizes.
  ws::Backlog Deliver(std::shared_ptr<const std::string> frame) override {
    std::lock_guard lock(mu_);
    if (shut_) return {};
    frames_.push_back(frame);
    if (!stalled) return {1, frame->size()};
    ws::Backlog all{frames_.size(), 0};
    for (const auto& f : frames_) all.bytes += f->size();
    return all;
  }
  void Shutdown() override {
    std::lock_guard lock(mu_);
    shut_ = true;
  }
  bool AgentOrigin() const override { return agent_origin; }

  bool shut() {
    std::lock_guard lock(mu_);
    return shut_;
  }
  std::vector<std::shared_ptr<const std::string>> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<Message> received() {
    std::vector<Message> out;
    // value() throws if a frame does not decode, which fails the test.
    for (const auto& f : frames()) out.push_back(ws::DecodeFrame(*f).value());
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    frames_.clear();
  }

  bool stalled = false;
  // The default is true, so business uids bind unless a test clears this before binding.
  bool agent_origin = true;

 private:
  std::mutex mu_;
  bool shut_ = false;
  std::vector<std::shared_ptr<const std::string>> frames_;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drain throws away events left over from earlier tests. ScopedSideWork is built with zero
    // threads, so side tasks are queued and counted but never run.
    Drain();
    // The notice itself reads the database: here it is only counted, on a
    // pool without threads that never runs it.
    side_ = std::make_unique<utils::ScopedSideWork>(0, 1000);
  }
  void TearDown() override {
    // Every page this test opened is closed, so the next test starts with no pages, no uids and no
    // groups. side_ is released last, after the queue is empty.
    for (const auto& id : ids_) ws::close(id);
    Drain();
    side_.reset();
  }

  // A registered fake connection; its "join" event is drained.
  std::pair<std::string, std::shared_ptr<FakeConn>> Connect(const std::string& uid = "") {
    auto conn = std::make_shared<FakeConn>();
    // ConnectInit queues a "join" event. Drain removes it, so tests see only the events they
    // cause.
    std::string id = ws::ConnectInit(conn);
    ids_.push_back(id);
    Drain();
    if (!uid.empty()) {
      // The bind calls return a falsy value on success and an error text otherwise.
      EXPECT_FALSE(ws::WsBindUid(id, uid));
    }
    return {id, conn};
  }

  static std::vector<Event> Drain() {
    std::vector<Event> out;
    while (auto e = ws::Msg.TryPop()) out.push_back(std::move(*e));
    return out;
  }

  // What the event task does with everything queued so far; the departures
  // it announces are kept in `notices`, each of which started one side task.
  void RunEvents() {
    for (const auto& e : Drain()) {
      std::optional<std::string> visiter;
      // DepartedVisiter runs before the event is handled. An event it names a visitor for must
      // queue exactly one side task, and every other event must queue none. Each notice is kept as
      // a pair of visitor number and client id.
      if (e.msg.type == "level") visiter = chat::DepartedVisiter(e);
      const size_t before = SideTasks();
      chat::HandleHubEvent(e);
      EXPECT_EQ(SideTasks() - before, visiter ? 1u : 0u) << e.msg.type;
      if (visiter) notices.emplace_back(*visiter, e.msg.clientid);
    }
  }

  std::vector<std::pair<std::string, std::string>> notices;
  size_t SideTasks() { return side_->pool().WaitIdleUntil({}).queued; }
  std::unique_ptr<utils::ScopedSideWork> side_;

 private:
  std::vector<std::string> ids_;
};

TEST(HubMessage, EncodeKeepsFieldOrderAndEscapes) {
  // Fields come out in the order message, type, clientid. A quote, '<', '>' and '&' are escaped,
  // and so is a newline, while non-ASCII text is kept as it is.
  EXPECT_EQ(ws::EncodeMessage({"a\"<b>&\n中", "t", ""}),
            "{\"message\":\"a\\\"\\u003cb\\u003e\\u0026\\n中\",\"type\":\"t\",\"clientid\":\"\"}");
}

TEST(HubMessage, DecodeFrame) {
  // Keys match without regard to case, unknown keys are ignored, and missing fields are allowed.
  // Input that is not an object, a field of the wrong type, null, or a trailing comma is refused.
  auto m = ws::DecodeFrame(R"({"Message":"m","TYPE":"t","clientId":"x","other":[1,{}]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Message{"m", "t", "x"}));
  EXPECT_TRUE(ws::DecodeFrame("{}"));
  for (const char* bad : {"not json", "[1]", "\"text\"", "", R"({"type":3})", R"({"message":null})",
                          R"({"clientid":{"a":"b"}})", R"({"type":"t",})"})
    EXPECT_FALSE(ws::DecodeFrame(bad)) << bad;
}

TEST(HubQueue, ParkedEventsKeepTheirPlaceAndResumeOnce) {
  // The capacity is 3. After the first push holds 2, the two-event batch does not fit, so it parks
  // and returns false. Popping "0" lets it in and runs its callback, making resumed 1. The single
  // event "4" parked behind it comes in later and adds 10, for a total of 11.
  ws::EventQueue q(3);
  int resumed = 0;
  EXPECT_TRUE(q.PushAsync({{{"0", "a", ""}}, {{"1", "a", ""}}}));
  EXPECT_FALSE(q.PushAsync({{{"2", "a", ""}}, {{"3", "a", ""}}}, [&] { ++resumed; }));
  // A later producer parks behind everything parked before it, even once
  // there is room again.
  EXPECT_FALSE(q.PushAsync({{{"4", "a", ""}}}, [&] { resumed += 10; }));
  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i) {
    order.push_back(q.Pop().msg.message);
    if (i == 0) {
      EXPECT_EQ(resumed, 1);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(resumed, 11);
}

TEST_F(HubTest, JoinEventAndGreeting) {
  auto conn = std::make_shared<FakeConn>();
  std::string id = ws::ConnectInit(conn);
  // A client id is "0x" followed by 16 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("0x[0-9a-f]{16}"))) << id;
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].msg, (Message{"用户加入", "join", id}));
  // Handling the join event sends the same message back to the page that joined.
  chat::HandleHubEvent(evs[0]);
  EXPECT_EQ(conn->received(), (std::vector<Message>{{"用户加入", "join", id}}));
  ws::close(id);
}

TEST_F(HubTest, FrameCarriesSendersOwnClientId) {
  auto [id, conn] = Connect();
  // The forged clientid is replaced with the sender's own id, and the event is marked as coming
  // from a browser.
  EXPECT_TRUE(ws::QueueFrame(id, {"hi", "say", "0xforged"}, nullptr));
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].msg, (Message{"hi", "say", id}));
  EXPECT_EQ(evs[0].origin, Origin::kBrowser);
}

TEST_F(HubTest, RebindingKeepsTheSecondUid) {
  auto [id, conn] = Connect("business_1");
  // Rebinding moves the page: the old uid is left with no client ids at all.
  EXPECT_FALSE(ws::WsBindUid(id, "business_2"));
  EXPECT_EQ(ws::WsGetUidByClientId(id), "business_2");
  EXPECT_TRUE(ws::WsGetClientIdByUid("business_1").empty());
  EXPECT_EQ(ws::WsGetClientIdByUid("business_2"), std::vector<std::string>{id});
  EXPECT_EQ(ws::WsBindUid("0x0000000000000000", "business_1"), "客户端不存在");
  EXPECT_EQ(ws::WsSendToClient("0x0000000000000000", {"m", "t", ""}), "客户端不存在");
}

TEST_F(HubTest, BindOnceLeavesAnotherUidsConnectionAlone) {
  auto [id, conn] = Connect("business_1");
  // A page already bound to another uid is refused and keeps its binding. Binding it again to the
  // same uid succeeds.
  EXPECT_EQ(ws::WsBindUidOnce(id, "visiter_9"), std::string(ws::kBoundToOtherUid));
  EXPECT_EQ(ws::WsGetUidByClientId(id), "business_1");
  EXPECT_TRUE(ws::WsGetClientIdByUid("visiter_9").empty());
  EXPECT_FALSE(ws::WsBindUidOnce(id, "business_1"));
  EXPECT_EQ(ws::WsGetClientIdByUid("business_1"), std::vector<std::string>{id});

  auto [fresh, fresh_conn] = Connect();
  EXPECT_FALSE(ws::WsBindUidOnce(fresh, "visiter_9"));
  EXPECT_EQ(ws::WsGetUidByClientId(fresh), "visiter_9");
  EXPECT_EQ(ws::WsBindUidOnce("0x0000000000000000", "visiter_9"), "客户端不存在");
}

TEST_F(HubTest, AgentUidsBindOnlyToPagesOfAgentOrigins) {
  auto [id, conn] = Connect();
  conn->agent_origin = false;
  // Both bind functions have the same signature, so one loop tests them both.
  for (auto bind : {ws::WsBindUid, ws::WsBindUidOnce})
    EXPECT_EQ(bind(id, "business_1"), std::string(ws::kNotAgentOrigin));
  EXPECT_FALSE(ws::WsGetUidByClientId(id));
  EXPECT_TRUE(ws::WsGetClientIdByUid("business_1").empty());
  // The same page is welcome as a visitor's window, and stays one.
  EXPECT_FALSE(ws::WsBindUidOnce(id, "visiter_3"));
  EXPECT_EQ(ws::WsBindUid(id, "business_1"), std::string(ws::kNotAgentOrigin));
  EXPECT_EQ(ws::WsGetUidByClientId(id), "visiter_3");
}

TEST_F(HubTest, TwoPagesOfOneUidThenOne) {
  auto [a, ca] = Connect("visiter_5");
  auto [b, cb] = Connect("visiter_5");
  // Both pages receive "one". After a's clean-up only b receives "two", and the uid stays online
  // through b.
  EXPECT_FALSE(ws::WsSendToUid("visiter_5", {"one", "t", ""}));
  ws::ReaderGone(a);
  Drain();
  EXPECT_FALSE(ws::WsSendToUid("visiter_5", {"two", "t", ""}));
  EXPECT_EQ(ca->frames().size(), 1u);
  EXPECT_EQ(cb->frames().size(), 2u);
  EXPECT_EQ(ws::WsGetClientIdByUid("visiter_5"), std::vector<std::string>{b});
  EXPECT_FALSE(ws::WsGetUidByClientId(a));
  EXPECT_TRUE(ws::WsIsUidOnline("visiter_5"));
  EXPECT_FALSE(ws::WsSendToUid("visiter_9", {"x", "t", ""}));  // nobody bound: no failure
}

TEST_F(HubTest, BroadcastSharesOneFrameAndSkipsExcluded) {
  auto [a, ca] = Connect();
  auto [b, cb] = Connect();
  auto [c, cc] = Connect();
  // The page b is excluded. The other two receive the very same shared frame, which the pointer
  // comparison below checks.
  ws::WsSendToAll({"all", "t", ""}, {b});
  ASSERT_EQ(ca->frames().size(), 1u);
  ASSERT_EQ(cc->frames().size(), 1u);
  EXPECT_TRUE(cb->frames().empty());
  EXPECT_EQ(ca->frames()[0], cc->frames()[0]);
}

TEST_F(HubTest, GroupJoinAndLeave) {
  auto [a, ca] = Connect();
  auto [b, cb] = Connect();
  EXPECT_FALSE(ws::WsJoinGroup(a, "customer1"));
  // Joining twice still counts once. A group whose count reaches zero is removed, so leaving it
  // again gives a different error from leaving a group the page is not in.
  EXPECT_FALSE(ws::WsJoinGroup(a, "customer1"));
  EXPECT_EQ(ws::WsGetClientIdCountByGroup("customer1"), 1);
  EXPECT_FALSE(ws::WsJoinGroup(b, "customer1"));
  EXPECT_FALSE(ws::WsJoinGroup(b, "other"));
  EXPECT_EQ(ws::WsGetGroupCountByClientId(b), (std::vector<std::string>{"customer1", "other"}));

  EXPECT_FALSE(ws::WsLeaveGroup(a, "customer1"));
  EXPECT_EQ(ws::WsGetClientIdCountByGroup("customer1"), 1);
  EXPECT_EQ(ws::WsLeaveGroup(a, "customer1"), "客户端不存在");
  EXPECT_FALSE(ws::WsLeaveGroup(b, "customer1"));
  EXPECT_EQ(ws::WsGetClientIdCountByGroup("customer1"), 0);
  EXPECT_EQ(ws::WsLeaveGroup(b, "customer1"), "分组不存在");

  EXPECT_EQ(ws::WsJoinGroup(a, ""), "分组不存在");
  EXPECT_EQ(ws::WsJoinGroup("0x0000000000000000", "g"), "当前用户不在线");
}

TEST_F(HubTest, ConcurrentJoinsToANewGroupAllLand) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Connect().first);
  std::vector<std::thread> joiners;
  // Every thread may be the one that creates "fresh". A count of 4 shows that no join was lost.
  for (const auto& id : ids) joiners.emplace_back([id] { ws::WsJoinGroup(id, "fresh"); });
  for (auto& t : joiners) t.join();
  EXPECT_EQ(ws::WsGetClientIdCountByGroup("fresh"), 4);
}

TEST_F(HubTest, ReaderCleanUpLeavesNoTrace) {
  auto [a, ca] = Connect("business_1");
  auto [b, cb] = Connect();
  ws::WsJoinGroup(a, "g1");
  ws::WsJoinGroup(b, "g1");
  ws::WsJoinGroup(a, "g2");
  Drain();

  // The clean-up queues a single "level" departure that lists the page's groups and uid, and it
  // shuts the connection. It then removes the page from every map; g2, left empty, is gone
  // altogether.
  ws::ReaderGone(a);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].msg, (Message{R"({"group":["g1","g2"],"uid":"business_1"})", "level", a}));
  EXPECT_EQ(evs[0].origin, Origin::kDeparture);
  EXPECT_TRUE(ca->shut());

  EXPECT_FALSE(ws::WsIsOnline(a));
  EXPECT_FALSE(ws::WsGetUidByClientId(a));
  EXPECT_TRUE(ws::WsGetClientIdByUid("business_1").empty());
  EXPECT_TRUE(ws::WsGetGroupCountByClientId(a).empty());
  EXPECT_EQ(ws::WsGetClientIdCountByGroup("g1"), 1);
  EXPECT_EQ(ws::WsGetClientIdCountByGroup("g2"), 0);
  EXPECT_EQ(ws::WsLeaveGroup(b, "g2"), "分组不存在");

  // A connection with nothing bound departs with an empty payload.
  ws::ReaderGone(b);
  Drain();
  // The second clean-up of b still queues a departure. The first one already cleared b's groups
  // and uid, so this one carries null and an empty uid.
  ws::ReaderGone(b);
  EXPECT_EQ(Drain()[0].msg.message, R"({"group":null,"uid":""})");
}

TEST_F(HubTest, ServerSideClose) {
  auto [a, ca] = Connect("business_1");
  auto [b, cb] = Connect("business_1");
  // Closing from the server shuts the page and forgets it without queuing any event. Closing by
  // uid closes every page bound to it; once none are left, the uid gives an error text.
  EXPECT_FALSE(ws::WsCloseClient(a));
  // The action that closed reports the departure itself: nothing for the
  // event task, and nothing for a request worker to wait behind.
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(ca->shut());
  EXPECT_FALSE(ws::WsIsOnline(a));
  EXPECT_EQ(ws::WsCloseClient(a), "客户端不存在");

  EXPECT_FALSE(ws::WsCloseUid("business_1"));
  EXPECT_TRUE(cb->shut());
  EXPECT_EQ(ws::WsCloseUid("business_1"), "该ID没有绑定ws");
  EXPECT_EQ(ws::WsCloseUid("business_404"), "该ID没有绑定ws");
}

TEST_F(HubTest, GroupChangesAndClosesNeverWaitForAFullEventQueue) {
  auto [a, ca] = Connect("visiter_3");
  auto [b, cb] = Connect();
  auto [c, cc] = Connect("business_3");
  std::vector<Event> parked;
  for (int i = 0; i < 12; ++i) parked.push_back({{std::to_string(i), "inputing", b}});
  // The queue is filled past its capacity, so any blocking push made after this point would wait
  // forever.
  ASSERT_FALSE(ws::Msg.PushAsync(parked));  // full, and two parked behind it

  // Each of these would hang here, with nobody taking from the queue, had it
  // queued an event the blocking way.
  EXPECT_FALSE(ws::WsJoinGroup(a, "g"));
  EXPECT_FALSE(ws::WsJoinGroup(b, "g"));
  EXPECT_FALSE(ws::WsJoinGroup(b, "h"));
  EXPECT_FALSE(ws::WsLeaveGroup(a, "g"));
  // The page b is in both groups "g" and "h", so closing it must leave both of them empty.
  ws::close(b);
  EXPECT_FALSE(ws::WsCloseClient(c));
  EXPECT_FALSE(ws::WsCloseUid("visiter_3"));
  EXPECT_EQ(ws::WsGetClientIdCountByGroup("g"), 0);
  EXPECT_EQ(ws::WsGetClientIdCountByGroup("h"), 0);
  EXPECT_TRUE(ca->shut());
  EXPECT_TRUE(cc->shut());

  // The queue still holds just what was there, in order: no group events.
  auto evs = Drain();
  // Only the parked events come out, in the order they were pushed, which shows that none of the
  // calls above queued anything.
  ASSERT_EQ(evs.size(), parked.size());
  for (size_t i = 0; i < evs.size(); ++i) EXPECT_EQ(evs[i].msg, parked[i].msg);
}

TEST_F(HubTest, SlowConsumerIsShutPastTheQueueLimit) {
  // The override holds until the end of the test. The stalled page may reach a backlog of 3
  // frames, and the fourth trips the limit. The fast page reports a backlog of one each time, so
  // it gets all four.
  utils::ScopedSettings limit([](utils::Settings& s) { s.ws_queue_limit = 3; });
  auto [slow, cs] = Connect();
  auto [fast, cf] = Connect();
  cs->stalled = true;
  for (int i = 0; i < 3; ++i) ws::WsSendToAll({"m", "t", ""});
  EXPECT_FALSE(cs->shut());
  ws::WsSendToAll({"m", "t", ""});
  EXPECT_TRUE(cs->shut());
  EXPECT_FALSE(cf->shut());
  EXPECT_EQ(cf->frames().size(), 4u);
}

TEST_F(HubTest, SlowConsumerIsShutPastTheQueueBytes) {
  // Few frames, but big ones: the byte bound is what trips.
  utils::ScopedSettings small([](utils::Settings& s) { s.ws_queue_bytes = 1000; });
  auto [slow, cs] = Connect();
  auto [fast, cf] = Connect();
  cs->stalled = true;
  const Message big{std::string(400, 'x'), "t", ""};
  ws::WsSendToAll(big);
  ws::WsSendToAll(big);
  EXPECT_FALSE(cs->shut());
  ws::WsSendToAll(big);
  EXPECT_TRUE(cs->shut());
  EXPECT_FALSE(cf->shut());
  // The same holds for one connection addressed by its id.
  auto [other, co] = Connect();
  co->stalled = true;
  for (int i = 0; i < 3; ++i) ws::WsSendToClient(other, big);
  EXPECT_TRUE(co->shut());
}

// A row of TypingTest. The names of sender and receiver are keys into the pages map.
struct TypingCase {
  const char* name;
  const char* sender;  // which page sends: "visiter5", "visiter6", "agent3"
  const char* notice;
  const char* receiver;  // who gets it: "agent3", "visiter5" or "" for nobody
};

void PrintTo(const TypingCase& c, std::ostream* os) {
  *os << c.name;
}

class TypingTest : public HubTest, public ::testing::WithParamInterface<TypingCase> {};

TEST_P(TypingTest, Relay) {
  const auto& c = GetParam();
  std::map<std::string, std::pair<std::string, std::shared_ptr<FakeConn>>> pages;
  pages["visiter5"] = Connect("visiter_5");
  pages["visiter6"] = Connect("visiter_6");
  pages["agent3"] = Connect("business_3");
  // A second page for the agent's uid shows that the notice reaches every page of that uid.
  auto second_agent_page = Connect("business_3");

  const std::string& sender = pages.at(c.sender).first;
  // The notice goes in as if the sender's browser had sent it, so its clientid becomes the
  // sender's id.
  ws::QueueFrame(sender, {c.notice, "inputing", ""}, nullptr);
  RunEvents();

  std::vector<Message> expected;
  // The receiver must get the notice with the sender's id, and every other page must get nothing.
  if (*c.receiver) expected.push_back({c.notice, "inputing", sender});
  for (const auto& [name, page] : pages)
    EXPECT_EQ(page.second->received(), name == c.receiver ? expected : std::vector<Message>{})
        << name;
  EXPECT_EQ(second_agent_page.second->received(),
            std::string(c.receiver) == "agent3" ? expected : std::vector<Message>{});
}

// The agent id may be a text, an integer or a whole float, but not a fraction or a bool. The
// visitor id may be a text or a number. A notice is dropped when the visitor's page names another
// visitor, when a visitor's page claims source "business", when the source is unknown, or when it
// is not JSON.
INSTANTIATE_TEST_SUITE_P(
    Hub, TypingTest,
    ::testing::Values(
        TypingCase{"AgentIdText", "visiter5",
                   R"({"source":"visiter","business_user_id":"3","visiter_id":5,"x":[1]})",
                   "agent3"},
        TypingCase{"AgentIdNumber", "visiter5",
                   R"({"source":"visiter","business_user_id":3,"visiter_id":"5"})", "agent3"},
        TypingCase{"AgentIdWholeFloat", "visiter5",
                   R"({"source":"visiter","business_user_id":3.0,"visiter_id":5})", "agent3"},
        TypingCase{"AgentIdFraction", "visiter5",
                   R"({"source":"visiter","business_user_id":3.5,"visiter_id":5})", ""},
        TypingCase{"AgentIdBool", "visiter5",
                   R"({"source":"visiter","business_user_id":true,"visiter_id":5})", ""},
        TypingCase{"VisiterIdText", "agent3",
                   R"({"source":"business","business_user_id":"3","visiter_id":"5"})", "visiter5"},
        TypingCase{"VisiterIdNumber", "agent3",
                   R"({"source":"business","business_user_id":"3","visiter_id":5})", "visiter5"},
        TypingCase{"OtherVisitersPage", "visiter6",
                   R"({"source":"visiter","business_user_id":"3","visiter_id":5})", ""},
        TypingCase{"VisiterPosingAsAgent", "visiter5",
                   R"({"source":"business","business_user_id":"3","visiter_id":5})", ""},
        TypingCase{"UnknownSource", "visiter5",
                   R"({"source":"robot","business_user_id":"3","visiter_id":5})", ""},
        TypingCase{"NotJson", "visiter5", "typing...", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A notice is the visitor's number paired with the client id of the page that left. Only the
// clean-up of a visitor's last page produces one.
TEST_F(HubTest, DepartureNotices) {
  using Notices = std::vector<std::pair<std::string, std::string>>;

  // The visitor's only page goes away.
  auto [v1, c1] = Connect("visiter_5");
  ws::ReaderGone(v1);
  RunEvents();
  EXPECT_EQ(notices, (Notices{{"5", v1}}));
  notices.clear();

  // One of two pages goes away: the visitor is still here.
  auto [v2, c2] = Connect("visiter_6");
  auto [v3, c3] = Connect("visiter_6");
  ws::ReaderGone(v2);
  RunEvents();
  EXPECT_TRUE(notices.empty());

  // Closed by the server: its action reports the departure, and the reader's
  // later clean-up carries nothing.
  EXPECT_FALSE(ws::WsCloseClient(v3));
  ws::ReaderGone(v3);
  RunEvents();
  EXPECT_TRUE(notices.empty());

  // Agents and unbound pages are nobody's visitors.
  auto [agent, ca] = Connect("business_3");
  auto [loose, cl] = Connect();
  ws::ReaderGone(agent);
  ws::ReaderGone(loose);
  RunEvents();
  EXPECT_TRUE(notices.empty());
}

TEST_F(HubTest, BrowserLevelFrameGoesByTheSendersBinding) {
  using Notices = std::vector<std::pair<std::string, std::string>>;
  auto [v, cv] = Connect("visiter_7");
  auto [agent, ca] = Connect("business_3");
  auto [odd, co] = Connect("visiter_0");
  const char* forged = R"({"group":null,"uid":"visiter_8"})";
  // The uid named in the frame is ignored, and the sender's own binding decides. Only v, bound to
  // visitor 7, gives a notice, and v stays online because a browser's "level" frame does not close
  // it.
  for (const auto& id : {v, agent, odd}) ws::QueueFrame(id, {forged, "level", ""}, nullptr);
  RunEvents();
  EXPECT_EQ(notices, (Notices{{"7", v}}));
  EXPECT_TRUE(ws::WsIsOnline(v));
}

TEST_F(HubTest, KeepAlivePingsEverybody) {
  auto [a, ca] = Connect();
  boost::asio::io_context ioc;
  // The 1 ms interval makes the first ping arrive after a few run_one calls.
  ws::StartKeepAlive(ioc, std::chrono::milliseconds(1));
  while (ca->frames().empty()) ioc.run_one();
  auto m = ca->received().at(0);
  EXPECT_EQ(m.type, "ping");
  EXPECT_EQ(m.clientid, "");
  // The ping carries no clientid, and its message is a timestamp in the form "YYYY-MM-DD
  // hh:mm:ss".
  EXPECT_TRUE(std::regex_match(m.message, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << m.message;
}

TEST_F(HubTest, EventTaskSurvivesBadEvents) {
  auto [a, ca] = Connect("visiter_1");
  // Malformed bodies for "inputing" and "level", and the types "joingroup" and "ping" from a
  // browser, are handled without throwing and send nothing to the page.
  for (const char* bad : {"", "{", "[]", "null"}) {
    chat::HandleHubEvent({{bad, "inputing", a}, Origin::kBrowser});
    chat::HandleHubEvent({{bad, "level", a}, Origin::kDeparture});
  }
  chat::HandleHubEvent({{"x", "joingroup", a}, Origin::kBrowser});
  chat::HandleHubEvent({{"x", "ping", a}, Origin::kBrowser});
  EXPECT_TRUE(ca->frames().empty());
}

}  // namespace
