// The web layer without a network: form parsing, client address, routing rules,
// the envelope and the caller's identity.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "controllers/app_controller.h"
#include "controllers/public_controller.h"
#include "models/chatVisiter/chat_visiter.h"
#include "utils/settings.h"
#include "utils/sync.h"
#include "web/form.h"
#include "web/multipart.h"
#include "web/router.h"
#include "web/security_headers.h"
#include "web/server.h"
#include "web/static_files.h"

namespace {

using web::http::verb;

// Builds the request as the server would see it, then ParseRequest fills ctx.form, ctx.files and
// ctx.path. The content type is set only when there is a body, so requests without a body carry no
// type header.
web::Context MakeContext(verb method, std::string target, std::string body = "",
                         std::string type = "application/x-www-form-urlencoded") {
  web::Context ctx;
  ctx.req.method(method);
  ctx.req.target(target);
  if (!body.empty()) {
    ctx.req.set(web::http::field::content_type, type);
    ctx.req.body() = std::move(body);
  }
  web::ParseRequest(ctx);
  return ctx;
}

TEST(StaticFiles, AcceptsGzipOnlyWhereTheClientSaysSo) {
  // Gzip counts when it is named (in any case, or as x-gzip) or covered by "*". Its own q=0, even
  // written as 0.000, refuses it. A named gzip overrides "*;q=0". Names match whole tokens only,
  // so "gzipped" does not count.
  const std::pair<const char*, bool> cases[] = {
      {"gzip, deflate, br", true},
      {"GZIP", true},
      {"br;q=1.0, gzip;q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {"", false},
      {"identity", false},
      {"br, deflate", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000, *", false},
      {"*;q=0", false},
      {"*;q=0, gzip", true},
      {"gzipped", false},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(web::AcceptsGzip(header), want) << header;
}

TEST(Form, BodyValuesComeBeforeQueryValues) {
  // Body values come before query values for the same key. Percent escapes and "+" decode in both.
  // A pair with a bad escape is dropped whole. The path excludes the query.
  auto ctx = MakeContext(verb::post, "/a?x=3&y=%E4%B8%AD+1&bad=%zz&x=4", "x=1&x=2&z=a+b%26c");
  EXPECT_EQ(ctx.form["x"], (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(ctx.form["y"], (std::vector<std::string>{"中 1"}));
  EXPECT_EQ(ctx.form["z"], (std::vector<std::string>{"a b&c"}));
  EXPECT_EQ(ctx.form.count("bad"), 0u);
  EXPECT_EQ(ctx.path, "/a");
}

TEST(Form, Multipart) {
  // The query's "title" follows the body's. A value keeps its inner CRLF. A filename parameter,
  // even an empty one, makes a part a file in ctx.files rather than a field in ctx.form.
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\nworld\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x89PNG\r\n"
      // A field named like the parameter is still a plain field; an empty
      // filename parameter is still a file.
      "--XyZ\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\nimg\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"img\"; filename=\"\"\r\n\r\n\r\n"
      "--XyZ--\r\n";
  auto ctx = MakeContext(verb::post, "/up?title=q", body, "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(ctx.form["title"], (std::vector<std::string>{"hello\r\nworld", "q"}));
  EXPECT_EQ(ctx.form["filename"], (std::vector<std::string>{"img"}));
  ASSERT_EQ(ctx.files["img"].size(), 1u);
  EXPECT_EQ(ctx.files["img"][0].filename, "");
  EXPECT_EQ(ctx.files.count("filename"), 0u);
  ASSERT_EQ(ctx.files["file"].size(), 1u);
  EXPECT_EQ(ctx.files["file"][0].filename, "a.png");
  EXPECT_EQ(ctx.files["file"][0].content_type, "image/png");
  EXPECT_EQ(ctx.files["file"][0].data, "\x89PNG");
}

// A body read piece by piece, files spooled to disk, as an upload arrives.
class MultipartStream : public ::testing::Test {
 protected:
  // Each test starts from an empty folder of its own, so FilesInDir counts only spool files from
  // this test.
  void SetUp() override {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  size_t FilesInDir() const {
    return std::distance(std::filesystem::directory_iterator(dir),
                         std::filesystem::directory_iterator());
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Its own folder: test runs of other checkouts, or parallel ctest, share /tmp.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("velinor_multipart_test_" + std::to_string(::getpid()) + "_" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

// The reader must give the same form and files for every piece size, from one byte to the whole
// body, however a piece cuts a delimiter or a header. The preamble and the epilogue are ignored. A
// delimiter line may end in spaces. A part with no Content-Disposition is skipped. An empty value
// is kept.
TEST_F(MultipartStream, PiecesOfAnySizeReadTheSame) {
  // The file's bytes hold near-delimiters and line ends that a piece's end
  // may cut anywhere.
  const std::string data = "\r\n--XyQ\r\n--X\r\r\n-" + std::string(3000, 'd') + "\r\n--Xy";
  const std::string body =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--XyZ  \r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      data +
      "\r\n--XyZ\r\n\r\nnameless part\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--XyZ--\r\nepilogue";
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, body.size()}) {
    SCOPED_TRACE(piece);
    web::MultipartReader reader("XyZ", dir.string());
    for (size_t at = 0; at < body.size(); at += piece)
      reader.Feed(std::string_view(body).substr(at, piece));
    reader.Finish();
    EXPECT_EQ(reader.Error(), "");
    EXPECT_EQ(reader.TakeForm(), (utils::Form{{"a", {"1", ""}}}));
    auto files = reader.TakeFiles();
    ASSERT_EQ(files["file"].size(), 1u);
    const web::UploadedFile& f = files["file"][0];
    EXPECT_EQ(f.filename, "b.bin");
    EXPECT_EQ(f.content_type, "application/octet-stream");
    // The file's bytes are counted in size and written to the spool file, never to data.
    EXPECT_EQ(f.size, data.size());
    EXPECT_EQ(f.data, "");  // never in memory
    ASSERT_TRUE(f.spooled);
    EXPECT_EQ(Read(f.spooled->Path()), data);
    EXPECT_EQ(FilesInDir(), 1u);
    // Destroying the files map deletes the spool file, which the second count checks.
    files.clear();
    EXPECT_EQ(FilesInDir(), 0u);  // not published: gone with the request
  }
}

// The spool file exists as soon as a file part's body starts. A part still open at Finish is
// dropped with its file, and no error is set. The completed field before it is kept.
TEST_F(MultipartStream, APartCutOffByTheEndIsDropped) {
  web::MultipartReader reader("B", dir.string());
  reader.Feed(
      "--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nkept\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\nhalf a fi");
  EXPECT_EQ(FilesInDir(), 1u);
  reader.Finish();
  EXPECT_EQ(reader.Error(), "");
  EXPECT_EQ(reader.TakeForm(), (utils::Form{{"x", {"kept"}}}));
  EXPECT_TRUE(reader.TakeFiles().empty());
  EXPECT_EQ(FilesInDir(), 0u);
}

TEST_F(MultipartStream, BoundsRefuseTheBody) {
  auto field = [](const std::string& name, const std::string& value) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  auto file = [](const std::string& name) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + name +
           "\"; filename=\"x.txt\"\r\n\r\nx\r\n";
  };
  std::string many_empty_fields;
  for (int i = 0; i < 20; ++i) many_empty_fields += field("f", "");
  // With the bounds {1024, 2}: a 900-byte value passes and a 1000-byte value fails. Twenty empty
  // fields also fail, so each field costs something besides its bytes. Two files pass and a third
  // fails. A 9000-byte header line is reported as a format error. Each failure has its own
  // message.
  const std::pair<std::string, const char*> cases[] = {
      {field("a", std::string(900, 'v')) + "--B--", ""},
      {field("a", std::string(1000, 'v')) + "--B--", "表单内容过长"},
      {many_empty_fields + "--B--", "表单内容过长"},  // each field costs something
      {file("1") + file("2") + "--B--", ""},
      {file("1") + file("2") + file("3") + "--B--", "上传文件过多"},
      {"--B\r\nX-Long: " + std::string(9000, 'h') + "\r\n\r\nx\r\n--B--", "上传内容格式不正确"},
  };
  for (const auto& [body, error] : cases) {
    web::MultipartReader reader("B", dir.string(), {1024, 2});
    reader.Feed(body);
    reader.Finish();
    EXPECT_EQ(reader.Error(), error) << body.substr(0, 80);
    // Taking the files drops them, and the check after it requires that no spool file is left,
    // whether the body failed or not.
    reader.TakeFiles();
    EXPECT_EQ(FilesInDir(), 0u);
  }
}

struct AddressCase {
  // trusted is a comma-separated list of proxy addresses. Spaces after the commas are allowed.
  std::string peer, forwarded, trusted, want;
  friend void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << "peer=" << c.peer << " xff=" << c.forwarded;
  }
};

class ClientAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ClientAddressTest, Picks) {
  const auto& c = GetParam();
  EXPECT_EQ(web::ClientAddress(c.peer, c.forwarded, c.trusted), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientAddressTest,
    ::testing::Values(
        AddressCase{"10.0.0.9", "", "127.0.0.1", "10.0.0.9"},
        // A header anyone can send counts only from a trusted proxy.
        AddressCase{"10.0.0.9", "1.2.3.4", "127.0.0.1,::1", "10.0.0.9"},
        // The right-most entry that no trusted proxy wrote: whatever the client
        // put before it is its own choice.
        AddressCase{"127.0.0.1", "1.2.3.4, 5.6.7.8", "127.0.0.1,::1", "5.6.7.8"},
        AddressCase{"127.0.0.1", "10.9.9.9:80, 1.1.1.1", "127.0.0.1, 10.9.9.9", "1.1.1.1"},
        AddressCase{"127.0.0.1", "6.6.6.6, 1.2.3.4, 10.0.0.2", "127.0.0.1,10.0.0.2", "1.2.3.4"},
        // Every hop a trusted proxy: the left-most.
        AddressCase{"127.0.0.1", "10.0.0.2, 127.0.0.1", "127.0.0.1,10.0.0.2", "10.0.0.2"},
        AddressCase{"::1", "1.2.3.4:5678", "127.0.0.1, ::1", "1.2.3.4"},
        AddressCase{"127.0.0.1", "[2001:db8::1]:80", "127.0.0.1", "2001:db8::1"},
        AddressCase{"127.0.0.1", "2001:db8::1", "127.0.0.1", "2001:db8::1"},
        AddressCase{"127.0.0.1", " 1.2.3.4", "127.0.0.1", "1.2.3.4"},
        // What no proxy would write is not believed.
        AddressCase{"127.0.0.1", "1.2.3.4, not-an-address", "127.0.0.1", "127.0.0.1"},
        AddressCase{"127.0.0.1", "1.2.3.4,", "127.0.0.1", "127.0.0.1"}));

// A controller that exercises the base operations.
class ProbeController : public controllers::AppController {
 public:
  using AppController::AppController;
  void Names() {
    // Sends the names the router gave the controller, so routing tests can see how a path was
    // matched.
    Outjson(200, "ok", boost::json::value{CONTROLLER_NAME, ACTION_NAME, MODULE_NAME});
  }
  // Answers 400 when business_id is missing. Otherwise it puts the id in msg.
  void Tenant() { Outjson(200, GetBusinessId()); }
  void Nothing() {}
  void Fails() { throw std::runtime_error("boom"); }
  // Registers side work and answers: the answer must follow the side work.
  void Side() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Attached to this request's ctx_.sidework. The 100 ms sleep makes any answer that does not
    // wait for it visible to AnswerWaitsForItsOwnSideWorkOnly.
    utils::Go(
        utils::Pool::kSideWork, "probe", utils::WhenFull::kRunHere,
        [done] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          done->store(true);
        },
        ctx_.sidework);
    Outjson(200, "ok");
    (void)done;
  }
  // A failure answered with the text the database layer gave.
  void Failed() { Outjson(400, GetString("error")); }
  // Once the first Outjson has run, the second has no effect, as NothingRunsAfterOutjson checks.
  void AfterOutjson() {
    Outjson(200, "first");
    Outjson(400, "second");
  }
  // Whom the declared access admitted.
  void Who() { Outjson(200, "ok", boost::json::value{caller_.agent_id, caller_.visiter_id}); }
};

// A page of the front-end build, as the page routes answer them.
class PageProbeController : public controllers::AppController {
 public:
  using AppController::AppController;
  // kNobody gives a page that no site may frame. Window's kAnySite gives one that any site may
  // frame. Missing names a file that does not exist, which yields a 500.
  void Desk() { web::ServePage(ctx_, "probe.html", web::Framing::kNobody); }
  void Window() { web::ServePage(ctx_, "probe.html", web::Framing::kAnySite); }
  void Missing() { web::ServePage(ctx_, "missing.html", web::Framing::kNobody); }
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Prod mode keeps answers compact. IndentedOutsideProd switches to dev for one test. Auto
    // routes each action under the chat area, using the class and method names.
    utils::EditSettings([](utils::Settings& s) { s.runmode = "prod"; });
    router.Auto("chat", VELINOR_ACTION(, ProbeController, Names), web::access::kPublic);
    router.Auto("chat", VELINOR_ACTION(, ProbeController, Tenant), web::access::kPublic);
    router.Auto("chat", VELINOR_ACTION(, ProbeController, Nothing), web::access::kPublic);
    router.Auto("chat", VELINOR_ACTION(, ProbeController, Fails), web::access::kPublic);
    router.Auto("chat", VELINOR_ACTION(, ProbeController, AfterOutjson), web::access::kPublic);
    router.Auto("chat", VELINOR_ACTION(, ProbeController, Side), web::access::kPublic);
    router.Auto("chat", VELINOR_ACTION(, ProbeController, Failed), web::access::kPublic);
    router.Fixed("/only-get", {verb::get}, VELINOR_ACTION(, ProbeController, Names),
                 web::access::kPublic);
    // Only the GET route exists, so POST is answered 405 while other methods get 404.
    router.NotAllowed("/only-get", {verb::post});
  }
  web::Context Serve(verb method, const std::string& target, const std::string& body = "") {
    auto ctx = MakeContext(method, target, body);
    router.Serve(ctx);
    return ctx;
  }
  web::Router router;
};

TEST_F(RouterTest, SpellingRules) {
  // An Auto route accepts either all-lowercase names or the class's own spelling without
  // "Controller", never a mix of the two. It accepts any method and ignores segments after the
  // action. The area must match.
  EXPECT_EQ(Serve(verb::get, "/chat/probe/names").res.body(),
            R"({"code":200,"data":["probe","names","chat"],"msg":"ok"})");
  EXPECT_EQ(Serve(verb::put, "/chat/Probe/Names/x/y").res.result_int(), 200);
  EXPECT_EQ(Serve(verb::get, "/chat/probe/Names").res.result_int(), 404);
  EXPECT_EQ(Serve(verb::get, "/chat/Probe/names").res.result_int(), 404);
  EXPECT_EQ(Serve(verb::get, "/home/probe/names").res.result_int(), 404);
  EXPECT_EQ(Serve(verb::post, "/only-get").res.result_int(), 405);
  EXPECT_EQ(Serve(verb::put, "/only-get").res.result_int(), 404);
}

TEST_F(RouterTest, BodyRuleFollowsTheActionsSpellings) {
  size_t bound = 100;
  web::BodyRule rule;
  rule.limit = [&bound] { return bound; };
  // The rule covers the route's spellings. A doubled leading slash still matches. The limit is
  // read at each lookup, so changing bound takes effect at once.
  router.Body("chat", "ProbeController", "Names", rule);
  auto limit = [&](const char* path) { return router.BodyRuleFor(path)->limit(); };
  EXPECT_EQ(limit("/chat/probe/names"), 100u);
  EXPECT_EQ(limit("/chat/Probe/Names/more/segments"), 100u);
  bound = 7;  // read at each request
  EXPECT_EQ(limit("//chat/probe/names"), 7u);
  for (const char* other :
       {"/chat/probe/Names", "/chat/probe/tenant", "/chat/probe", "/only-get", "/home/probe/names"})
    EXPECT_EQ(router.BodyRuleFor(other), nullptr) << other;
}

// Only the exact path with one of its listed methods runs inline. Everything else goes to a
// worker.
TEST_F(RouterTest, OnlyMarkedFixedRoutesRunOnTheIoThread) {
  router.Fixed("/quick", {verb::get, verb::post}, VELINOR_ACTION(, ProbeController, Names),
               web::access::kPublic, web::Router::Runs::kOnIoThread);
  const std::tuple<verb, const char*, bool> cases[] = {
      {verb::get, "/quick", true},
      {verb::post, "/quick?a=1", true},
      {verb::put, "/quick", false},      // not one of its methods: the 404 comes from a worker
      {verb::options, "/quick", false},  // preflights belong to the filter
      {verb::get, "/quick/x", false},
      {verb::get, "/only-get", false},
      {verb::get, "/chat/probe/names", false},
  };
  for (const auto& [method, target, inline_] : cases)
    EXPECT_EQ(router.RunsOnIoThread(method, target), inline_) << target;
  EXPECT_EQ(Serve(verb::get, "/quick").res.result_int(), 200);
}

TEST_F(RouterTest, ModuleNameFallsBackToThePathsFirstSegment) {
  // A fixed route outside the areas takes its module from the path.
  EXPECT_EQ(Serve(verb::get, "/only-get").res.body(),
            R"({"code":200,"data":["probe","names","only-get"],"msg":"ok"})");
}

TEST_F(RouterTest, BusinessId) {
  // A missing business_id is refused with 400, while 0 counts as given.
  EXPECT_EQ(Serve(verb::post, "/chat/probe/tenant").res.body(),
            R"({"code":400,"data":null,"msg":"business_id不存在"})");
  EXPECT_EQ(Serve(verb::post, "/chat/probe/tenant", "business_id=0").res.body(),
            R"({"code":200,"data":null,"msg":"0"})");
}

// The declared callers that need no database: visitors prove themselves by
// their key alone, and a missing token is refused before any lookup.
struct AccessCase {
  const char* path;
  std::string form;
  // nullptr means the form carries no token.
  const char* key_of;  // the visitor whose key the form carries, if any
  std::string want;
  friend void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.path << " " << c.form; }
};

class AccessTest : public RouterTest, public ::testing::WithParamInterface<AccessCase> {};

// The answers AccessCase expects. kVisitor5 is Who's output for agent 0 and visitor 5. kNoToken
// uses code 300.
const char* const kIllegal = R"({"code":400,"data":null,"msg":"非法操作"})";
const char* const kVisitor5 = R"({"code":200,"data":[0,5],"msg":"ok"})";
const char* const kNoToken = R"({"code":300,"data":null,"msg":"token不存在"})";

TEST_P(AccessTest, AdmitsOrRefusesBeforeTheAction) {
  // Visitor tokens depend on secret_key, so it is fixed for the test. The seven kinds are bound in
  // order to the seven paths, all served by Who.
  utils::ScopedSettings key([](utils::Settings& s) { s.secret_key = "unit-test-secret"; });
  using namespace web::access;
  const web::Access kinds[] = {kVisitor,   kAgent,      kOwner,     kChatReader,
                               kChatParty, kChatCloser, kPageBinder};
  const char* paths[] = {"/visitor", "/agent", "/owner", "/reader", "/party", "/closer", "/binder"};
  for (size_t i = 0; i < std::size(paths); ++i)
    router.Fixed(paths[i], {verb::post}, VELINOR_ACTION(, ProbeController, Who), kinds[i]);
  const auto& c = GetParam();
  std::string form = c.form;
  // key_of may differ from the id in the form, to check that a token for another visitor is
  // refused.
  if (c.key_of) form += "&visiter_token=" + models::chatVisiter::VisiterToken(c.key_of);
  EXPECT_EQ(Serve(verb::post, c.path, form).res.body(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccessTest,
    ::testing::Values(AccessCase{"/visitor", "visiter_id=5", "5", kVisitor5},
                      AccessCase{"/visitor", "visiter_id=5", "6", kIllegal},
                      AccessCase{"/visitor", "visiter_id=0", "0", kIllegal},
                      AccessCase{"/visitor", "visiter_id=5", nullptr, kIllegal},
                      AccessCase{"/agent", "visiter_id=5", "5", kNoToken},
                      AccessCase{"/owner", "", nullptr, kNoToken},
                      // The pages of both sides: my_type picks the side, myid names the caller.
                      AccessCase{"/party", "my_type=2&myid=5", "5", kVisitor5},
                      AccessCase{"/party", "my_type=0&myid=5", "5", kVisitor5},
                      AccessCase{"/party", "my_type=2&myid=6", "5", kIllegal},
                      AccessCase{"/party", "my_type=1&myid=5", "5", kIllegal},
                      AccessCase{"/reader", "my_type=1", nullptr, kIllegal},
                      AccessCase{"/closer", "my_type=0&myid=5", "5", kIllegal},
                      AccessCase{"/closer", "my_type=2&myid=5", "5", kVisitor5},
                      AccessCase{"/binder", "my_type=1&myid=5", nullptr, kNoToken},
                      AccessCase{"/binder", "my_type=2&myid=5", "5", kVisitor5}));

TEST_F(RouterTest, AControllerWithoutCallersCannotDeclareOne) {
  // A route table mistake ends every request with the error page, never the action.
  router.Fixed("/public-agent", {verb::get}, VELINOR_ACTION(controllers, PublicController, Chat),
               web::access::kAgent);
  // The access declaration cannot be met by this controller, so the router answers 500 and never
  // runs Chat.
  EXPECT_EQ(Serve(verb::get, "/public-agent").res.result_int(), 500);
}

TEST_F(RouterTest, OutageAnswersHideTheDatabasesWords) {
  // Errors 2002 and 2013 become a generic busy message, so the socket path and the server text
  // never reach the client. Errors about the statement itself, such as 1062, pass through word for
  // word.
  const std::pair<std::string, std::string> cases[] = {
      {"Error 2002 (HY000): Can't connect to local server through socket '/run/db.sock' (2)",
       R"({"code":400,"data":null,"msg":"服务繁忙，请稍后再试"})"},
      {"Error 2013 (HY000): Lost connection to server during query",
       R"({"code":400,"data":null,"msg":"服务繁忙，请稍后再试"})"},
      // What the database says about the statement itself is answered as it is.
      {"Error 1062 (23000): Duplicate entry 'a' for key 'name'",
       R"({"code":400,"data":null,"msg":"Error 1062 (23000): Duplicate entry 'a' for key 'name'"})"},
  };
  for (const auto& [error, want] : cases)
    EXPECT_EQ(Serve(verb::post, "/chat/probe/failed",
                    "error=" + boost::urls::encode(error, boost::urls::unreserved_chars))
                  .res.body(),
              want);
}

TEST_F(RouterTest, ActionsThatWriteNothingOrFailGet500) {
  // An action that writes no answer and one that throws both end in 500.
  EXPECT_EQ(Serve(verb::get, "/chat/probe/nothing").res.result_int(), 500);
  EXPECT_EQ(Serve(verb::get, "/chat/probe/fails").res.result_int(), 500);
}

TEST_F(RouterTest, NothingRunsAfterOutjson) {
  EXPECT_EQ(Serve(verb::get, "/chat/probe/afteroutjson").res.body(),
            R"({"code":200,"data":null,"msg":"first"})");
}

TEST_F(RouterTest, AnswerWaitsForItsOwnSideWorkOnly) {
  // Another request's side work that never ends must not hold this answer.
  web::Context other;
  // The other request's side work blocks for up to 30 s on release. Serve must return while it is
  // still pending, and the final WaitFor keeps that thread from outliving the test.
  auto release = std::make_shared<utils::WaitGroup>();
  release->Add();
  utils::Go(
      utils::Pool::kSideWork, "other request", utils::WhenFull::kRunHere,
      [release] { release->WaitFor(std::chrono::seconds(30)); }, other.sidework);

  auto ctx = MakeContext(verb::get, "/chat/probe/side");
  router.Serve(ctx);
  // Pending 0 shows this request waited for its own side work. Pending 1 shows it did not wait for
  // the other's.
  EXPECT_EQ(ctx.sidework->Pending(), 0);  // its own side work finished first
  EXPECT_EQ(other.sidework->Pending(), 1);
  release->Done();
  EXPECT_TRUE(other.sidework->WaitFor(std::chrono::seconds(30)));
}

TEST_F(RouterTest, IndentedOutsideProd) {
  utils::ScopedSettings dev([](utils::Settings& s) { s.runmode = "dev"; });
  // Outside prod the same envelope is written with two-space indents.
  EXPECT_EQ(Serve(verb::get, "/chat/probe/tenant", "business_id=7").res.body(),
            "{\n  \"code\": 200,\n  \"data\": null,\n  \"msg\": \"7\"\n}");
}

TEST_F(RouterTest, PreflightStopsAtTheFilter) {
  // The action behind this path throws, so a 200 shows the preflight never reached it. The origin
  // is echoed back.
  auto ctx = MakeContext(verb::options, "/chat/probe/fails");
  ctx.req.set(web::http::field::access_control_request_method, "POST");
  ctx.req.set(web::http::field::origin, "https://a.example");
  router.Serve(ctx);
  EXPECT_EQ(ctx.res.result_int(), 200);
  EXPECT_EQ(ctx.res[web::http::field::access_control_allow_origin], "https://a.example");
  // No cookie carries a credential: a browser is never told to send its own.
  EXPECT_EQ(ctx.res.count(web::http::field::access_control_allow_credentials), 0u);
}

// What each kind of answer tells the browser. Pages have their own policy;
// everything else can run nothing when opened on its own; pages are checked
// with the server on every use, hashed build files kept for good, other files
// left to the caches, and nothing else kept; only the visitor's window may be
// framed.
TEST_F(RouterTest, EveryAnswerCarriesTheBrowsersRules) {
  namespace fs = std::filesystem;
  // A fixed folder under the temp directory, removed at the end.
  const fs::path dir = fs::temp_directory_path() / "velinor_headers_test";
  fs::create_directories(dir / "static" / "app" / "assets");
  fs::create_directories(dir / "static" / "uploadfile");
  std::ofstream(dir / "static" / "app" / "probe.html") << "<p>page</p>";
  std::ofstream(dir / "static" / "app" / "a.js") << "1";
  std::ofstream(dir / "static" / "app" / "assets" / "a-Xy12.js") << "1";
  std::ofstream(dir / "static" / "uploadfile" / "a.txt") << "<script>1</script>";
  // Points ServePage at the test's folder. It is reset to "static/app" at the end, so later tests
  // see that folder again.
  web::SetPagesDir((dir / "static" / "app").string());
  router.Static("/static/", (dir / "static").string(), "uploadfile");
  router.Auto("chat", VELINOR_ACTION(, PageProbeController, Desk), web::access::kPublic);
  router.Auto("chat", VELINOR_ACTION(, PageProbeController, Window), web::access::kPublic);
  router.Auto("chat", VELINOR_ACTION(, PageProbeController, Missing), web::access::kPublic);

  const std::string inert(web::kInertPolicy);
  const std::string desk = web::PagePolicy(web::Framing::kNobody);
  const std::string window = web::PagePolicy(web::Framing::kAnySite);
  struct Case {
    verb method;
    const char* target;
    int status;
    std::string policy;
    const char* frame_options;  // "" for none
    const char* cache;          // "" for none
  };
  // A name like a-Xy12.js under assets is cached for a year. Other static files get no
  // Cache-Control. A folder path gives 404. A page that fails to load falls back to the inert
  // policy with no-store, like any error.
  const Case cases[] = {
      {verb::get, "/chat/probe/names", 200, inert, "DENY", "no-store"},
      {verb::get, "/chat/probe/fails", 500, inert, "DENY", "no-store"},
      {verb::get, "/nowhere/at/all", 404, inert, "DENY", "no-store"},
      {verb::post, "/only-get", 405, inert, "DENY", "no-store"},
      {verb::options, "/chat/probe/names", 200, inert, "DENY", "no-store"},
      {verb::get, "/chat/pageprobe/desk", 200, desk, "DENY", "no-cache"},
      {verb::get, "/chat/pageprobe/window", 200, window, "", "no-cache"},
      {verb::get, "/chat/pageprobe/missing", 500, inert, "DENY", "no-store"},
      {verb::get, "/static/app/a.js", 200, inert, "DENY", ""},
      {verb::get, "/static/app/assets/a-Xy12.js", 200, inert, "DENY",
       "public, max-age=31536000, immutable"},
      {verb::get, "/static/app/assets", 404, inert, "DENY", ""},
      {verb::get, "/static/uploadfile/a.txt", 200, inert, "DENY", ""},
      {verb::get, "/static/app/missing.js", 404, inert, "DENY", ""},
  };
  for (const auto& c : cases) {
    auto ctx = MakeContext(c.method, c.target);
    // Without this header an OPTIONS request is not a preflight.
    if (c.method == verb::options)
      ctx.req.set(web::http::field::access_control_request_method, "POST");
    router.Serve(ctx);
    const auto& res = ctx.res;
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << c.target;
    EXPECT_EQ(res["Referrer-Policy"], "strict-origin-when-cross-origin") << c.target;
    EXPECT_EQ(res["Content-Security-Policy"], c.policy) << c.target;
    EXPECT_EQ(res["X-Frame-Options"], c.frame_options) << c.target;
    EXPECT_EQ(res[web::http::field::cache_control], c.cache) << c.target;
  }
  web::SetPagesDir("static/app");
  fs::remove_all(dir);
}

// A browser holding the page revalidates it: the same bytes are confirmed
// with 304 and no body, changed bytes come whole under a new tag.
TEST_F(RouterTest, PagesAreConfirmedByTheirTag) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "velinor_page_tag_test";
  fs::create_directories(dir);
  std::ofstream(dir / "probe.html") << "<p>page</p>";
  web::SetPagesDir(dir.string());
  router.Auto("chat", VELINOR_ACTION(, PageProbeController, Desk), web::access::kPublic);
  auto ask = [&](const std::string& if_none_match) {
    auto ctx = MakeContext(verb::get, "/chat/pageprobe/desk");
    if (!if_none_match.empty()) ctx.req.set(web::http::field::if_none_match, if_none_match);
    router.Serve(ctx);
    return ctx;
  };
  const auto first = ask("");
  const std::string tag(first.res[web::http::field::etag]);
  ASSERT_EQ(first.res.result_int(), 200);
  ASSERT_EQ(first.res.body(), "<p>page</p>");
  // 18 bytes are 16 characters inside quotes, which is why substr(1, 16) gives the tag without its
  // quotes.
  ASSERT_EQ(tag.size(), 18u);
  const std::pair<std::string, int> cases[] = {
      {tag, 304}, {"W/" + tag, 304},  {"\"other\", " + tag, 304},
      {"*", 304}, {"\"other\"", 200}, {tag.substr(1, 16), 200},  // unquoted: not the tag
  };
  for (const auto& [held, status] : cases) {
    const auto ctx = ask(held);
    EXPECT_EQ(ctx.res.result_int(), status) << held;
    EXPECT_EQ(ctx.res[web::http::field::etag], tag) << held;
    // A 304 carries no body but still sends the tag and no-cache.
    EXPECT_EQ(ctx.res.body().empty(), status == 304) << held;
    EXPECT_EQ(ctx.res[web::http::field::cache_control], "no-cache") << held;
  }
  // The new bytes get a new tag on the next request, so the old tag no longer matches and the page
  // is sent whole.
  std::ofstream(dir / "probe.html") << "<p>page, changed</p>";
  const auto changed = ask(tag);
  EXPECT_EQ(changed.res.result_int(), 200);
  EXPECT_NE(changed.res[web::http::field::etag], tag);
  web::SetPagesDir("static/app");
  fs::remove_all(dir);
}

TEST(PagePolicy, OwnOriginOnlyAndNoInlineScript) {
  // Both framing modes limit scripts, styles and connections to the page's own origin and allow no
  // "unsafe" source. Only frame-ancestors differs between them.
  for (auto framing : {web::Framing::kNobody, web::Framing::kAnySite}) {
    const std::string policy = web::PagePolicy(framing);
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("style-src 'self';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  }
  EXPECT_TRUE(web::PagePolicy(web::Framing::kNobody).ends_with("; frame-ancestors 'none'"));
  EXPECT_TRUE(web::PagePolicy(web::Framing::kAnySite).ends_with("; frame-ancestors *"));
}

}  // namespace
