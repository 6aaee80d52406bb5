#pragma once
// Verification codes mailed to an address before an agent is added.
#include <cstdint>
#include <string>
#include <utility>

#include "models/db/db.h"
#include "utils/value.h"

namespace models::businessUser {

// Six decimal digits, 100000 to 999999, from the CSPRNG.
std::string RandomCode();
// Mails a fresh code to the address and, once the mail was accepted, stores it
// with the requester's address.
void SendEmailCode(const std::string& email, const std::string& ip);
// "邮箱不存在" for an empty address, "邮箱格式不正确" for anything but one plain
// address, "发送太频繁，请稍后再试" past mail_code_interval_s per address or
// mail_codes_per_ip_hour per client address; otherwise SendEmailCode starts as
// side work (the answer is the same whether the mail goes out or not).
[[nodiscard]] utils::Error RequestEmailCode(const std::string& email, const std::string& ip);
// The id of the address's newest unused code when `code` is that code, else
// "验证码不正确"; the code stays unused. Each try is counted before it is
// compared, so tries at the same moment never pass the limit: a code missed
// mail_code_max_wrong times is void.
[[nodiscard]] std::pair<int64_t, utils::Error> CheckEmailCode(const std::string& email,
                                                              const std::string& code);
// Marks a checked code used, on the given connection (a transaction's) or on
// any; "验证码不正确" when another request used it first.
[[nodiscard]] utils::Error SpendEmailCode(int64_t id, Handle h = nullptr);
// CheckEmailCode, then SpendEmailCode: a code is used once.
[[nodiscard]] utils::Error UseEmailCode(const std::string& email, const std::string& code);

}  // namespace models::businessUser
