#pragma once
// Knowledge categories (business_knowledgecate rows): a tree of categories,
// each giving its kind to the entries filed in it.
#include <string>

#include "models/resource.h"

namespace models::knowledge {

// A category duplicates another when every column it names is equal.
extern const resource::Table kKnowledgecates;

// Has one of the tenant's categories a parent among the comma-separated ids?
bool HasSubcategories(const std::string& business_id, const std::string& ids);
// The tenant's category with that id; empty when it has none.
utils::Row GetCategory(const std::string& business_id, const std::string& id);
// Every category of the tenant, in the database's order.
utils::Rows Categories(const std::string& business_id);

}  // namespace models::knowledge
