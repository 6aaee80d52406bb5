#include "clients/http/mail.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "clients/http/curl.h"
#include "utils/encrypt.h"
#include "utils/settings.h"
#include "utils/utf8.h"

namespace clients {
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

// RFC 2047 limits a header line holding encoded words to 76 characters: 39
// bytes of text make a 64-character word, which fits after any of our header
// names.
constexpr size_t kWordBytes = 39;

// Plain ASCII that cannot be mistaken for an encoded word goes as it is.
bool NeedsEncoding(std::string_view text) {
  if (text.size() > kWordBytes) return true;
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return true;
  return text.find("=?") != std::string_view::npos;
}

std::string HeaderText(std::string_view text) {
  if (!NeedsEncoding(text)) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // Whole characters only: a word must decode on its own.
    size_t end = i;
    while (end < text.size()) {
      size_t next = end + utils::utf8::Decode(text, end).size;
      if (next - i > kWordBytes) break;
      end = next;
    }
    if (!out.empty()) out += "\r\n ";  // whitespace between words is not part of the text
    out += "=?UTF-8?B?" + utils::Base64Encode(text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

// RFC 5322 date of the server's local time, e.g. "Tue, 04 Mar 2025 09:05:06 +0800".
std::string MailDate(std::time_t now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&now, &tm);
  const long offset = tm.tm_gmtoff / 60;
  const long away = offset < 0 ? -offset : offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                offset < 0 ? '-' : '+', away / 60, away % 60);
  return buf;
}

// The sender's own domain names the message, as receivers expect; a sender
// account that is no plain address gets "localhost".
std::string MessageIdDomain(std::string_view sender) {
  const size_t at = sender.rfind('@');
  std::string_view domain = at == std::string_view::npos ? "" : sender.substr(at + 1);
  const bool plain =
      !domain.empty() && std::all_of(domain.begin(), domain.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-';
      });
  return plain ? std::string(domain) : "localhost";
}

// The body in base64 lines of 76 characters: any text, any line length, and
// no line that SMTP could take for the end of the data.
std::string BodyLines(std::string_view body) {
  const std::string encoded = utils::Base64Encode(body);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
  for (size_t i = 0; i < encoded.size(); i += 76) out.append(encoded, i, 76).append("\r\n");
  return out;
}

std::string ContentType(MailBody kind) {
  return kind == MailBody::kText ? "text/plain; charset=UTF-8" : "text/html; charset=UTF-8";
}

std::string Message(const std::vector<std::string>& to, const std::string& from,
                    const std::string& subject, const std::string& body, MailBody kind) {
  std::string recipients;
  for (size_t i = 0; i < to.size(); ++i) recipients.append(i ? ", " : "").append(to[i]);
  std::string m;
  m.reserve(recipients.size() + subject.size() * 2 + body.size() * 4 / 3 + 512);
  m.append("Date: ").append(MailDate(std::time(nullptr))).append("\r\n");
  m.append("From: ").append(HeaderText(kSenderName)).append(" <").append(from).append(">\r\n");
  m.append("To: ").append(recipients).append("\r\n");
  m.append("Subject: ").append(HeaderText(subject)).append("\r\n");
  m.append("Message-ID: <")
      .append(utils::RandomHex(16))
      .append("@")
      .append(MessageIdDomain(from))
      .append(">\r\n");
  m.append("MIME-Version: 1.0\r\n");
  m.append("Content-Type: ").append(ContentType(kind)).append("\r\n");
  m.append("Content-Transfer-Encoding: base64\r\n");
  m.append("\r\n");
  m.append(BodyLines(body));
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

utils::Error SendMail(const std::string& to, const std::string& subject, const std::string& body,
                      MailBody kind) {
  const utils::Settings& config = utils::GetSettings();
  const std::string& host = config.smtp_host;
  const std::string& sender = config.smtp_user;
  if (host.empty()) return "smtp_host is not set";
  if (sender.empty()) return "smtp_user is not set";
  if (HasLineBreak(to) || HasLineBreak(subject) || HasLineBreak(sender))
    return "smtp: a recipient, the subject or the sender holds a line break";
  const std::string& password = config.smtp_password;
  const std::string& cafile = config.smtp_cafile;
  const std::string url = ServerUrl(host, config.smtp_port);

  CurlEasy curl = NewCurlEasy();
  if (!curl) return "smtp: cannot create a curl handle";
  CURL* h = curl.get();

  const std::vector<std::string> recipients = SplitRecipients(to);
  Exchange ex;
  ex.payload = Message(recipients, sender, subject, body, kind);
  CurlSlist rcpts;
  for (const std::string& r : recipients) {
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

}  // namespace clients
