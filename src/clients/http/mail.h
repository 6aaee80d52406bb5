#pragma once
// Outbound mail: one message per call, submitted to the configured SMTP server
// over STARTTLS with AUTH PLAIN.
//
// Settings: smtp_host, smtp_port (587), smtp_user (the sender account: login,
// envelope sender and From), smtp_password, smtp_cafile (CA bundle trusted for
// the server's certificate; empty means the system store).
#include <string>

#include "utils/value.h"

namespace clients {

// What the body is: the receiver's mail program shows it as such.
enum class MailBody { kText, kHtml };

// Sends one message to every address of `to` (split at ";", not trimmed; the
// To header lists them separated by commas). The message is what receiving
// servers expect: Date, a Message-ID on the sender's domain, MIME-Version, the
// sender's name and the subject as RFC 2047 words when they are not plain
// ASCII, and the body (UTF-8, unchanged) in base64 under the content type of
// `kind`. A recipient, subject or sender with CR or LF is refused before
// anything is sent. Returns nothing on success, else the first failure's text.
// Blocks for up to a minute: call it from side work, not from a request that
// must answer fast.
utils::Error SendMail(const std::string& to, const std::string& subject, const std::string& body,
                      MailBody kind = MailBody::kHtml);

}  // namespace clients
