/*
 * Reads a tenant's knowledge categories, each read scoped by business_id. HasSubcategories tests
 * the pid column through resource::AnyIn, and GetCategory goes through resource::Detail, which
 * returns an empty row for an empty id without a query.
 */
#include "models/knowledge/knowledgecate.h"

#include "models/db/db.h"

namespace models::knowledge {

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

utils::Row GetCategory(const std::string& business_id, const std::string& id) {
  return resource::Detail(kKnowledgecates, business_id, id);
}

utils::Rows Categories(const std::string& business_id) {
  // A failed read lists nothing, as every back-office read does.
  return DB().M(kKnowledgecates.name).Where("business_id", business_id).Select().value_or_empty();
}

}  // namespace models::knowledge
