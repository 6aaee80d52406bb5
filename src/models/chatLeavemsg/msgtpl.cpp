/*
 * Describes the form-field and template tables to the resource layer and reads and writes the
 * templates. AddDefaultForm inserts three fields on the caller's connection, then a template whose
 * fields_ids lists their new ids. ActiveFields turns that comma list back into the tenant's active
 * field rows.
 */
#include "models/chatLeavemsg/msgtpl.h"

#include "models/db/db.h"
#include "utils/common.h"

namespace models::chatLeavemsg {

// Fields are listed by sort, then newest first, with the title named as the duplicate key.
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

utils::Error AddDefaultForm(const Handle& h, const std::string& business_id,
                            const std::string& now) {
  struct Field {
    const char* title;
    const char* types;
  };
  // The fields get sort 1, 2 and 3 in array order, so the form shows name, contact, message.
  static constexpr Field kForm[] = {
      {"您的称呼", "text"}, {"联系方式", "text"}, {"留言内容", "textarea"}};
  std::string ids;
  int sort = 0;
  for (const Field& f : kForm) {
    // Every insert goes through h. An error returns at once and leaves the rollback to the
    // caller's transaction, so no template is written without its fields.
    auto [id, err] = DB().Orm(h)
                         .M(kFields.name)
                         .Insert({{"business_id", business_id},
                                  {"title", f.title},
                                  {"types", f.types},
                                  {"isneed", "1"},
                                  {"status", "1"},
                                  {"sort", std::to_string(++sort)},
                                  {"create_time", now}});
    if (err) return err;
    // Three inserted ids such as 12, 13 and 14 become "12,13,14".
    ids += (ids.empty() ? "" : ",") + std::to_string(id);
  }
  return DB()
      .Orm(h)
      .M(kMsgtpls.name)
      .Insert({{"business_id", business_id},
               {"title", "默认留言"},
               {"fields_ids", ids},
               {"status", "1"},
               {"create_time", now}})
      .error;
}

Result<utils::Rows> ActiveFields(const utils::Row& msgtpl) {
  const std::string ids = utils::Field(msgtpl, "fields_ids");
  // An empty fields_ids answers an empty result without a query and without an error.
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
