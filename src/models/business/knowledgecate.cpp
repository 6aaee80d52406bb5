#include "models/business/knowledgecate.h"

#include "models/db/db.h"

namespace models::business {

const resource::Table kKnowledgecates{
    .name = "business_knowledgecate",
    .writable = {"pid", "type", "title"},
    .filters = {{"pid", resource::Match::kEqual},
                {"type", resource::Match::kEqual},
                {"title", resource::Match::kLike}},
};

bool HasSubcategories(const std::string& business_id, const std::string& ids) {
  return !DB().M("business_knowledgecate")
              .Field("id")
              .Where("business_id", business_id)
              .Where("pid", "in", ids)
              .Find()
              .empty();
}

bool HasEntries(const std::string& business_id, const std::string& ids) {
  return !DB().M("business_knowledge")
              .Field("id")
              .Where("business_id", business_id)
              .Where("business_knowledgecate_id", "in", ids)
              .Find()
              .empty();
}

}  // namespace models::business
