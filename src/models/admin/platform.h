#pragma once
// What the platform tells its tenants and what they tell it back: notices
// (admin_notice), feedback (admin_feedback) and donations (admin_donate).
// Notices and donations are written outside this server.
#include <cstdint>
#include <string>
#include <utility>

#include "models/resource.h"
#include "utils/paging.h"
#include "utils/value.h"

namespace models::admin {

// Published notices (status 1, category 227) to the tenant or to every tenant
// (business_id 0), title like the non-empty `title`, is_alert equal to the
// non-empty `is_alert`; lowest sort first, then newest. One page and the
// number of all matches.
resource::Page ListNotices(const std::string& business_id, const std::string& title,
                           const std::string& is_alert, utils::PageWindow page);
// The published notice `id` addressed exactly to business_id; empty when none.
utils::Row GetNotice(const std::string& business_id, const std::string& id);

// Feedback of the tenants' agents to the platform, one title per agent;
// listed newest first by title and handled flag. The sender and the category
// are the server's to set; whether it is handled is the platform's.
extern const resource::Table kFeedback;

// Every donation row as stored.
utils::Rows ListDonations();

}  // namespace models::admin
