#pragma once
// Knowledge entries (business_knowledge rows): a tenant's prepared answers,
// filed in categories whose kind they take: 1 also feeds the robot, 2 is
// shared by every agent, 3 belongs to the agent who added it.
#include <boost/json/object.hpp>
#include <string>

#include "models/db/result.h"
#include "models/resource.h"

namespace models::knowledge {

// An entry duplicates another of the same category with the same title.
extern const resource::Table kKnowledges;

// Is one of the tenant's entries filed in one of the comma-separated categories?
bool HasEntries(const std::string& business_id, const std::string& category_ids);

// The tenant's entry `id` when it is of kind 1 (the robot's); empty when not.
Result<utils::Row> RobotSource(const std::string& business_id, const std::string& id);

// What an agent's chat window shows: every category of the tenant, and the
// entries the agent may see (kinds 1 and 2, and its own), narrowed by a title
// pattern and a kind when given (`types` 0: every kind).
struct Shelf {
  utils::Rows categories;
  utils::Rows entries;
};
Shelf CustomerShelf(const std::string& business_id, const std::string& business_user_id,
                    const std::string& title, int64_t types);

// {"cate1", "cate2", "cate3"}: the categories of kind "1", "2" and "3" in their
// order, each with its entries in their order under "lists" (null when none);
// a kind without categories is null. Other categories and their entries, and
// entries of no listed category, are left out.
boost::json::object GroupByKind(const utils::Rows& categories, const utils::Rows& entries);

}  // namespace models::knowledge
