#include "models/chatLeavemsg/msgtpl.h"

#include "models/db/db.h"
#include "utils/common.h"

namespace models::chatLeavemsg {

const resource::Table kFields{
    .name = "business_fields",
    .writable = {"title", "types", "extra", "isneed", "status", "sort"},
    .filters = {{"title", resource::Match::kLike}, {"status", resource::Match::kEqual}},
    .order = {{"sort", Dir::kAsc}, {"id", Dir::kDesc}},
    .duplicate_key = {"title"},
};

const resource::Table kMsgtpls{
    .name = "business_msgtpl",
    .writable = {"title", "fields_ids", "status"},
    .filters = {{"title", resource::Match::kLike}, {"status", resource::Match::kEqual}},
    .order = {{"id", Dir::kDesc}},
    .duplicate_key = {"title"},
};

Result<utils::Row> Msgtpl(const std::string& business_id, const std::string& id) {
  return DB().M(kMsgtpls.name).Where("business_id", business_id).Where("id", id).Find();
}

Result<utils::Rows> ActiveFields(const utils::Row& msgtpl) {
  const std::string ids = utils::Field(msgtpl, "fields_ids");
  if (utils::Empty(ids)) return {};
  return DB()
      .M(kFields.name)
      .Where("business_id", utils::Field(msgtpl, "business_id"))
      .Where("status", "1")
      .Where(Cond::In("id", utils::Split(ids, ',')))
      // In the order they were made, whatever index the database chooses.
      .Order("id", Dir::kAsc)
      .Select();
}

}  // namespace models::chatLeavemsg
