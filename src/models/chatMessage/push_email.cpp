/*
 * Renders a visitor's chat message as an HTML mail for the tenant and sends it. Lead shows the
 * message by its type, EmailBody appends the send time and the reply and download links, and
 * Pushemail looks up the visitor first and refuses a blacklisted one. Texts from the visitor, the
 * message's JSON and the settings are HTML-escaped before they are put into markup.
 */
#include <boost/json.hpp>

#include "clients/http/mail.h"
#include "models/chatMessage/chat_message.h"
#include "models/chatVisiter/chat_visiter.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/settings.h"

namespace models::chatMessage {
namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Only web addresses become links: a visitor must not be able to plant a
// javascript: or data: link in the tenant's mailbox. "//host" and "/\host"
// leave the site, so they are not site-relative.
bool LinkableUrl(std::string_view url) {
  if (StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://")) return true;
  // "/a" passes, while "//a", "/\a", "a" and an empty url fail.
  return url.size() >= 2 && url[0] == '/' && url[1] != '/' && url[1] != '\\';
}

// A text member of the structured body; "" when the body or the member is not
// what it should be.
std::string Member(const boost::json::value& body, const char* key) {
  // A message that fails to parse leaves a null value with the error code set, so it lands here as
  // a non-object and yields "".
  if (!body.is_object()) return "";
  const auto* v = body.get_object().if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

std::string Lead(const std::string& type, const std::string& message) {
  if (type == "text") return utils::HtmlEscape(message);
  // Any other type, such as "audio", gets an empty lead, so the mail holds only the footer.
  if (type != "image" && type != "file" && type != "video") return "";
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(message, ec);
  std::string url = Member(body, "url");
  std::string href = LinkableUrl(url) ? utils::HtmlEscape(url) : "";
  if (type == "image") {
    std::string lead = "图片消息<br>";
    if (!href.empty()) lead += "<a href='" + href + "'><img src='" + href + "'></a>";
    return lead;
  }
  std::string name = utils::HtmlEscape(Member(body, "name"));
  // For a file or a video whose url is not linkable, the escaped name is shown as plain text.
  return "文件消息<br>" + (href.empty() ? name : "<a href='" + href + "'>" + name + "</a>");
}

}  // namespace

std::string EmailBody(const std::string& message_type, const std::string& message,
                      const std::string& sent_at, const std::string& mobileurl,
                      const std::string& download_url) {
  const std::string mobile = utils::HtmlEscape(mobileurl);
  return Lead(message_type, message) + "<br><br><br><br>发送时间：" + sent_at +
         "<br><br>您可点击【<a href='" + mobile + "'>" + mobile +
         "</a>】进行登录回复，无法打开请手动复制在浏览器打开或者到官网 " +
         utils::HtmlEscape(download_url) + " 下载客服APP";
}

utils::Error Pushemail(const utils::Row& form) {
  auto field = [&](const char* key) {
    auto it = form.find(key);
    return it == form.end() ? std::string() : it->second;
  };
  utils::Row visiter = chatVisiter::GetInfo(field("visiter_id"));
  // Status "2" ends the call with that text as the error, and no mail is sent.
  if (visiter["status"] == "2") return "当前游客已入黑名单";
  std::string body = EmailBody(field("message_type"), field("message"), utils::Now(),
                               utils::GetSettings().mobileurl, utils::GetSettings().download_url);
  // The subject carries the visitor's nickname, and the mail goes to the address chosen by
  // party_client_id.
  return clients::SendMail(field("party_client_id"), visiter["nickname"] + " 发来消息", body,
                           clients::MailBody::kHtml);
}

}  // namespace models::chatMessage
