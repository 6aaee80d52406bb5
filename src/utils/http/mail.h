#pragma once
// Outbound mail: one HTML message per call, submitted to the configured SMTP
// server over STARTTLS with AUTH PLAIN.
//
// Settings: smtp_host, smtp_port (587), smtp_user (the sender account: login,
// envelope sender and From), smtp_password, smtp_cafile (CA bundle trusted for
// the server's certificate; empty means the system store).
#include <string>

#include "utils/value.h"

namespace utils {

// Sends one message to every address of `to` (split at ";", not trimmed); the
// To line carries `to` as given and the subject goes out as raw UTF-8.
// A recipient, subject or sender with CR or LF is refused before anything is
// sent. Returns nothing on success, else the first failure's text. Blocks for up to
// a minute: call it from side work, not from a request that must answer fast.
Error SendMail(const std::string& to, const std::string& subject, const std::string& body);

}  // namespace utils
