/*
 * Describes the category table to the shared resource helpers and checks whether any of the
 * tenant's categories or knowledge entries refer to the given category ids.
 */
#include "models/business/knowledgecate.h"

namespace models::business {

// Only pid, type and title are taken from a form; a title filter matches part of the title, while
// pid and type must match exactly.
const resource::Table kKnowledgecates{
    .name = "business_knowledgecate",
    .writable = {"pid", "type", "title"},
    .filters = {{"pid", resource::Match::kEqual},
                {"type", resource::Match::kEqual},
                {"title", resource::Match::kLike}},
};

bool HasSubcategories(const std::string& business_id, const std::string& ids) {
  return resource::AnyIn(kKnowledgecates.name, business_id, "pid", ids);
}

bool HasEntries(const std::string& business_id, const std::string& ids) {
  return resource::AnyIn("business_knowledge", business_id, "business_knowledgecate_id", ids);
}

}  // namespace models::business
