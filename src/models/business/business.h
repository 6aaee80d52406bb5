#pragma once
// Tenants (business rows): sign-up and the tenant-level reads of the agents'
// sessions (settings, chat-window configuration).
#include <cstdint>
#include <string>

#include "utils/value.h"

namespace models::business {

// The sign-up form's rules, first failure only: username an e-mail address,
// business_name not blank, password of at least 6 characters.
[[nodiscard]] utils::Error CheckSignUp(const utils::Row& form);
// Creates the tenant, its owner account, its first chat-window configuration,
// its first leave-message form and its first knowledge category in one
// transaction, which also uses the
// address's checked e-mail code (CheckEmailCode's id). The form holds the
// business columns, username, password and ip (the client address). A failure
// of the tenant, owner or configuration insert rolls everything back, the code
// included, and answers the database's error text. At most
// signups_per_ip_hour sign-ups from one client address get this far:
// "注册太频繁，请稍后再试" past it.
[[nodiscard]] utils::Error SignUp(utils::Row form, int64_t code_id);
// The tenant row; empty when there is none (or it cannot be read, likewise below).
utils::Row GetInfo(const std::string& business_id);
// The tenant's business_set row; empty when there is none.
utils::Row GetSet(const std::string& business_id);
// The id of the tenant's first chat-window configuration in force (status 1),
// "" when there is none.
std::string ActiveChatId(const std::string& business_id);
// Does the client address pass the tenant's log-in allow-list?
bool IpAllowed(const std::string& business_id, const std::string& ip);

}  // namespace models::business
