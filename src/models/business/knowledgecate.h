#pragma once
// Knowledge categories (business_knowledgecate rows): a tree of categories,
// each giving its kind to the entries filed in it.
#include <string>

#include "models/resource.h"

namespace models::business {

// A category duplicates another when every column it names is equal.
extern const resource::Table kKnowledgecates;

// Has one of the tenant's categories a parent among the comma-separated ids?
bool HasSubcategories(const std::string& business_id, const std::string& ids);
// Is one of the tenant's knowledge entries filed in one of the categories?
bool HasEntries(const std::string& business_id, const std::string& ids);

}  // namespace models::business
