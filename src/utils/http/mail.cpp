#include "utils/http/mail.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "utils/config.h"
#include "utils/http/curl.h"

namespace utils {
namespace {

constexpr std::string_view kSenderName = "Velinor智能客服平台";
// A dead or stalling server must not hold a side-work thread forever.
constexpr long kExchangeTimeoutSeconds = 60;

// What one submission learns from the dialogue, read by libcurl's callbacks.
struct Exchange {
  std::string payload;
  size_t sent = 0;
  bool authenticated = false;  // the server answered 235 to our AUTH
  std::string failure_reply;   // the server's last 4xx/5xx line
};

// libcurl skips authentication without complaint when the server offers no
// AUTH; we only learn whether it happened from the server's replies. Only
// incoming lines are looked at: outgoing ones carry the credentials.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  if (type != CURLINFO_HEADER_IN) return 0;
  auto* ex = static_cast<Exchange*>(userp);
  std::string_view text(data, size);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.size() < 3) continue;
    if (line.starts_with("235")) ex->authenticated = true;
    if (line[0] == '4' || line[0] == '5') ex->failure_reply = std::string(line);
  }
  return 0;
}

// Called once the connection is up (greeting, STARTTLS and AUTH done) and
// before MAIL FROM: the last moment to refuse an unauthenticated session.
int OnPrereq(void* userp, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(userp);
  return ex->authenticated ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

size_t OnRead(char* buffer, size_t size, size_t nitems, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  if (!ex->authenticated) return CURL_READFUNC_ABORT;
  size_t n = std::min(size * nitems, ex->payload.size() - ex->sent);
  std::memcpy(buffer, ex->payload.data() + ex->sent, n);
  ex->sent += n;
  return n;
}

std::string Message(const std::string& to, const std::string& from, const std::string& subject,
                    const std::string& body) {
  std::string m;
  m.reserve(to.size() + from.size() + subject.size() + body.size() + 128);
  m.append("To: ").append(to).append("\r\n");
  m.append("From: ").append(kSenderName).append("<").append(from).append(">\r\n");
  m.append("Subject: ").append(subject).append("\r\n");
  m.append("Content-type:text/html;charset=utf-8\r\n");
  m.append("\r\n");
  m.append(body);
  return m;
}

std::vector<std::string> SplitRecipients(const std::string& to) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t semi = to.find(';', start);
    out.push_back(to.substr(start, semi - start));
    if (semi == std::string::npos) return out;
    start = semi + 1;
  }
}

// A line break would end the header it sits in and start one of the caller's
// choosing (or a second SMTP command).
bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

std::string ServerUrl(std::string host, int64_t port) {
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  // libcurl greets with the URL's path as the EHLO name.
  return "smtp://" + host + ":" + std::to_string(port) + "/localhost";
}

}  // namespace

Error SendMail(const std::string& to, const std::string& subject, const std::string& body) {
  const std::string host = config::String("smtp_host");
  const std::string sender = config::String("smtp_user");
  if (host.empty()) return "smtp_host is not set";
  if (sender.empty()) return "smtp_user is not set";
  if (HasLineBreak(to) || HasLineBreak(subject) || HasLineBreak(sender))
    return "smtp: a recipient, the subject or the sender holds a line break";
  const std::string password = config::String("smtp_password");
  const std::string cafile = config::String("smtp_cafile");
  const std::string url = ServerUrl(host, config::Int("smtp_port", 587));

  CurlEasy curl = NewCurlEasy();
  if (!curl) return "smtp: cannot create a curl handle";
  CURL* h = curl.get();

  Exchange ex;
  ex.payload = Message(to, sender, subject, body);
  CurlSlist rcpts;
  for (const std::string& r : SplitRecipients(to)) {
    if (!CurlAppend(rcpts, r.c_str())) return "smtp: out of memory";
  }
  const std::string mail_from = "<" + sender + ">";
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!cafile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, cafile.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, sender.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpts.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &ex);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  // The debug hook only watches replies; with it installed libcurl prints nothing.
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &ex);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kExchangeTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return std::nullopt;
  if (!ex.authenticated && rc == CURLE_ABORTED_BY_CALLBACK) {
    return "smtp: the server offers no AUTH; refusing to send unauthenticated";
  }
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (!ex.failure_reply.empty()) text += " (server: " + ex.failure_reply + ")";
  return text;
}

}  // namespace utils
