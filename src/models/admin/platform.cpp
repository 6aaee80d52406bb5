/*
 * Builds the tenant-facing queries on platform tables. It lists and fetches notices limited to
 * published rows of category 227, and declares the feedback table's writable fields, filters,
 * order and duplicate key. It also reads the donation rows as stored.
 */
#include "models/admin/platform.h"

#include "models/db/db.h"
#include "utils/common.h"

namespace models::admin {

resource::Page ListNotices(const std::string& business_id, const std::string& title,
                           const std::string& is_alert, utils::PageWindow page) {
  DB db;
  db.M("admin_notice")
      .Where("status", 1)
      .Where("category_id", 227)
      .Where(Cond::In("business_id", {business_id, "0"}));
  // Each optional filter is added only when its argument is non-empty, narrowing the same builder
  // before paging.
  if (!utils::Empty(title)) db.Where("title", Op::kLike, "%" + title + "%");
  if (!utils::Empty(is_alert)) db.Where("is_alert", is_alert);
  return resource::ReadPage(db, {{"sort", Dir::kAsc}, {"id", Dir::kDesc}}, page);
}

utils::Row GetNotice(const std::string& business_id, const std::string& id) {
  return DB()
      .M("admin_notice")
      .Where("business_id", business_id)
      .Where("id", id)
      // Drafts and withdrawn notices are the platform's until it publishes them.
      .Where("status", 1)
      .Where("category_id", 227)
      .Find()
      .value_or_empty();
}

const resource::Table kFeedback{
    .name = "admin_feedback",
    .writable = {"title", "content", "business_user_id", "category_id"},
    .filters = {{"title", resource::Match::kLike}, {"is_handle", resource::Match::kEqual}},
    .order = {{"id", Dir::kDesc}},
    .duplicate_key = {"business_user_id", "title"},
};

utils::Rows ListDonations() {
  return DB().M("admin_donate").Select().value_or_empty();
}

}  // namespace models::admin
