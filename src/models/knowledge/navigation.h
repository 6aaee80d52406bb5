#pragma once
// Navigation tabs of the visitor's chat window (business_navigation rows) and
// the quick questions under them (business_question rows).
#include <string>

#include "models/resource.h"
#include "utils/value.h"

namespace models::knowledge {

extern const resource::Table kNavigations;
extern const resource::Table kQuestions;

// Does one of the tenant's quick questions sit under one of the comma-separated tabs?
bool HasQuestions(const std::string& business_id, const std::string& tab_ids);

// The tenant's tabs shown to visitors (status 1), lowest sort first, each with
// every quick question of the tenant under it (any status) as `questions`.
utils::List VisitorTabs(const std::string& business_id);

// Listed questions, each with its tab's id and title as navigation_id and
// navigation_title (`navigation` null when the tab is gone).
utils::List WithTabs(const utils::Rows& questions, const std::string& business_id);

}  // namespace models::knowledge
