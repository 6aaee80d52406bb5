// SendMail against tests/support/smtp_server.py, a local aiosmtpd peer with
// STARTTLS and AUTH PLAIN that saves what it receives; what arrives is read
// back with Python's email package. Skipped when Debian's python3-aiosmtpd is
// not installed.
#include "clients/http/mail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "utils/settings.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const fs::path kRoot = fs::path(__FILE__).parent_path().parent_path().parent_path();
const fs::path kPython = "/usr/bin/python3";
constexpr const char* kUser = "service@velinor.test";
constexpr const char* kPassword = "s3cret-pass";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Received {
  std::string mail_from;
  std::string login;  // the account that authenticated
  std::vector<std::string> rcpt_tos;
  std::string data;
};

// One smtp_server.py process with its own mail and certificate directory.
class SmtpPeer {
 public:
  explicit SmtpPeer(std::vector<std::string> flags) {
    dir_ = fs::temp_directory_path() /
           ("velinor_mail_test_" + std::to_string(getpid()) + "_" + std::to_string(++count_));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::vector<std::string> args = {
        kPython.string(), (kRoot / "tests/support/smtp_server.py").string(),
        "--dir",          (dir_ / "mail").string(),
        "--cert-dir",     dir_.string(),
        "--user",         kUser,
        "--password",     kPassword};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string err_path = (dir_ / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    port_ = ReadPort(out[0]);
    close(out[0]);
  }

  ~SmtpPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  int port() const { return port_; }
  fs::path cert() const { return dir_ / "cert.pem"; }
  std::string stderr_text() const { return ReadFile(dir_ / "stderr.txt"); }

  std::vector<Received> Messages() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir_ / "mail")) {
      if (e.path().extension() == ".json") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<Received> out;
    for (const auto& f : files) {
      json::object o = json::parse(ReadFile(f)).as_object();
      Received r;
      r.mail_from = o["mail_from"].as_string().c_str();
      if (o["login"].is_string()) r.login = o["login"].as_string().c_str();
      for (const auto& to : o["rcpt_tos"].as_array()) r.rcpt_tos.emplace_back(to.as_string());
      r.data = ReadFile(dir_ / "mail" / o["data_file"].as_string().c_str());
      out.push_back(std::move(r));
    }
    return out;
  }

  // Every AUTH command the peer saw (the log holds no credentials).
  std::vector<std::string> AuthAttempts() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "mail" / "auth.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  // The peer prints its port once it listens; a generous guard against a hang.
  static int ReadPort(int fd) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      if (read(fd, &c, 1) != 1) return 0;
      if (c == '\n') return std::atoi(line.c_str());
      line += c;
    }
    return 0;
  }

  static inline int count_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class SendMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kPython) ||
        std::system((kPython.string() + " -c 'import aiosmtpd' 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "python3-aiosmtpd is not installed";
    }
  }

  // Starts a peer and points the smtp_* settings at it.
  std::unique_ptr<SmtpPeer> Start(std::vector<std::string> flags = {},
                                  const std::string& password = kPassword) {
    auto peer = std::make_unique<SmtpPeer>(std::move(flags));
    EXPECT_GT(peer->port(), 0) << peer->stderr_text();
    utils::EditSettings([&](utils::Settings& s) {
      s.smtp_host = "localhost";
      s.smtp_port = peer->port();
      s.smtp_user = kUser;
      s.smtp_password = password;
      s.smtp_cafile = peer->cert().string();
    });
    return peer;
  }
};

// What a receiving mail program understands of a saved message
// (tests/support/parse_mail.py: Python's email package, policy=default).
json::object Parse(const std::string& data) {
  const fs::path file =
      fs::temp_directory_path() / ("velinor_mail_parse_" + std::to_string(getpid()) + ".eml");
  std::ofstream(file, std::ios::binary) << data;
  const std::string command = kPython.string() + " " +
                              (kRoot / "tests/support/parse_mail.py").string() + " " +
                              file.string();
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  fs::remove(file);
  boost::system::error_code ec;
  json::value v = json::parse(out, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "parse_mail.py gave: " << out;
    return {};
  }
  return v.as_object();
}

std::string Text(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "<" + std::string(key) + " missing>";
}

struct MailCase {
  const char* name;
  std::string subject;
  std::string body;
  clients::MailBody kind;
};

void PrintTo(const MailCase& c, std::ostream* os) {
  *os << c.name;
}

class SendMailCase : public SendMailTest, public ::testing::WithParamInterface<MailCase> {};

// Whatever the subject and body hold, the receiver decodes exactly them, and
// finds the headers a mail server checks before it takes a message.
TEST_P(SendMailCase, TheReceiverReadsWhatWasSent) {
  const MailCase& c = GetParam();
  auto peer = Start();
  utils::Error err = clients::SendMail("a@x.test", c.subject, c.body, c.kind);
  ASSERT_FALSE(err) << *err;
  auto got = peer->Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mail_from, kUser);
  EXPECT_EQ(got[0].login, kUser);
  EXPECT_EQ(got[0].rcpt_tos, std::vector<std::string>{"a@x.test"});

  json::object m = Parse(got[0].data);
  EXPECT_EQ(Text(m, "subject"), c.subject);
  EXPECT_EQ(Text(m, "body"), c.body);
  EXPECT_EQ(Text(m, "content_type"),
            c.kind == clients::MailBody::kText ? "text/plain" : "text/html");
  EXPECT_EQ(Text(m, "charset"), "utf-8");
  EXPECT_EQ(Text(m, "mime_version"), "1.0");
  EXPECT_EQ(Text(m, "from_name"), "Velinor智能客服平台");
  EXPECT_EQ(Text(m, "from_addr"), kUser);
  EXPECT_EQ(json::serialize(m["to"]), R"(["a@x.test"])");
  // A zone offset is part of a well-formed date.
  const std::string date = Text(m, "date");
  EXPECT_TRUE(date.size() > 6 && (date[date.size() - 6] == '+' || date[date.size() - 6] == '-'))
      << date;
  const std::string id = Text(m, "message_id");
  EXPECT_TRUE(id.starts_with("<") && id.ends_with("@velinor.test>") &&
              id.find_first_of(" \t\r\n", 0) == std::string::npos &&
              std::count(id.begin(), id.end(), '@') == 1)
      << id;
  EXPECT_EQ(json::serialize(m["defects"]), "[]");
  // Lines of at most 78 characters are what every server takes.
  EXPECT_LE(m["longest_line"].to_number<int64_t>(), 78) << got[0].data;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SendMailCase,
    ::testing::Values(
        MailCase{"CodeMail", "验证码发生通知", "您的验证码为：123456 ,请不要告诉他人",
                 clients::MailBody::kText},
        // A subject longer than one encoded word, with characters of 1 to 4 bytes.
        MailCase{"LongMixedSubject", Repeat("访客No.7 😀 ", 12) + " 发来消息",
                 "<p>您好</p><br><br>发送时间：2025-01-02 03:04:05", clients::MailBody::kHtml},
        MailCase{"PlainAscii", "Plain subject", "plain body", clients::MailBody::kText},
        // Plain ASCII that looks like an encoded word must arrive as typed.
        MailCase{"LooksEncoded", "=?UTF-8?B?Zm9v?= stays", "x", clients::MailBody::kText},
        MailCase{"LongAscii", Repeat("word ", 30), "x", clients::MailBody::kText},
        MailCase{"Empty", "", "", clients::MailBody::kText},
        // Lines beginning with a dot (SMTP's end of data), bare and CR LF line
        // ends, and one line longer than any server takes as it is.
        MailCase{"AwkwardBody", "s", ".\r\n.hidden\n<b>end</b>\r\n" + Repeat("长", 400) + "\n.",
                 clients::MailBody::kHtml}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendMailTest, EverySemicolonPieceIsARecipient) {
  auto peer = Start();
  utils::Error err = clients::SendMail("a@x.test;b@x.test", "s", "b");
  ASSERT_FALSE(err) << *err;
  auto got = peer->Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcpt_tos, (std::vector<std::string>{"a@x.test", "b@x.test"}));
  json::object m = Parse(got[0].data);
  EXPECT_EQ(json::serialize(m["to"]), R"(["a@x.test","b@x.test"])");
  EXPECT_EQ(json::serialize(m["defects"]), "[]");
}

TEST_F(SendMailTest, NoStarttlsMeansNoCredentialsAndNoMail) {
  auto peer = Start({"--no-starttls"});
  utils::Error err = clients::SendMail("a@x.test", "s", "b");
  ASSERT_TRUE(err);
  EXPECT_TRUE(peer->AuthAttempts().empty());
  EXPECT_TRUE(peer->Messages().empty());
}

// The peer would take the mail without a login; the call must still fail.
TEST_F(SendMailTest, ServerWithoutAuthIsRefused) {
  auto peer = Start({"--no-auth"});
  utils::Error err = clients::SendMail("a@x.test", "s", "b");
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("AUTH"), std::string::npos) << *err;
  EXPECT_TRUE(peer->Messages().empty());
}

TEST_F(SendMailTest, WrongPasswordFailsWithTheServersReply) {
  auto peer = Start({}, "not-the-password");
  utils::Error err = clients::SendMail("a@x.test", "s", "b");
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("535"), std::string::npos) << *err;
  EXPECT_EQ(err->find("not-the-password"), std::string::npos);
  EXPECT_TRUE(peer->Messages().empty());
}

// A line break in a header would let the caller's text write further headers
// (or, in a recipient, further SMTP commands).
TEST_F(SendMailTest, LineBreaksInHeadersAreRefusedBeforeSending) {
  auto peer = Start();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a@x.test\r\nBcc: c@x.test", "s"},
      {"a@x.test\nRCPT TO:<c@x.test>", "s"},
      {"a@x.test\r", "s"},
      {"a@x.test", "s\r\nBcc: c@x.test"},
      {"a@x.test", "s\n\n<b>forged body</b>"},
  };
  for (const auto& [to, subject] : cases) EXPECT_TRUE(clients::SendMail(to, subject, "b")) << to;
  EXPECT_TRUE(peer->Messages().empty());
  EXPECT_TRUE(peer->AuthAttempts().empty());
}

}  // namespace
