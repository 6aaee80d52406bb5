/*
 * Reads a tenant's knowledge entries for the robot and for the agent's chat window, and shapes
 * them for display. CustomerShelf gets the categories through Categories and the entries the agent
 * may see, narrowed by title and kind. GroupByKind then joins the two lists in memory on
 * business_knowledgecate_id and groups the categories by their type. HasEntries and RobotSource
 * are single reads scoped to the tenant by business_id.
 */
#include "models/knowledge/knowledge.h"

#include <map>

#include "models/db/db.h"
#include "models/knowledge/knowledgecate.h"
#include "utils/common.h"
#include "utils/json.h"

namespace models::knowledge {

// No soft_delete column is given, so Tenant adds no deleted-flag condition and resource::Del
// removes these rows outright.
const resource::Table kKnowledges{
    .name = "business_knowledge",
    .writable = {"business_knowledgecate_id", "type", "title", "title_extra", "content", "sort"},
    // The author decides who sees an entry of kind 3.
    .set_on_add = {"business_user_id"},
    .filters = {{"business_knowledgecate_id", resource::Match::kEqual},
                {"type", resource::Match::kEqual},
                {"title", resource::Match::kLike}},
    .order = {{"sort", Dir::kDesc}, {"id", Dir::kDesc}},
    .duplicate_key = {"business_knowledgecate_id", "title"},
};

bool HasEntries(const std::string& business_id, const std::string& category_ids) {
  return resource::AnyIn(kKnowledges.name, business_id, "business_knowledgecate_id", category_ids);
}

// The three conditions are joined with AND, so an id that belongs to another tenant, or to an
// entry of kind 2 or 3, finds no row.
Result<utils::Row> RobotSource(const std::string& business_id, const std::string& id) {
  return DB()
      .M(kKnowledges.name)
      .Where("business_id", business_id)
      .Where("id", id)
      .Where("type", "1")
      .Find();
}

Shelf CustomerShelf(const std::string& business_id, const std::string& business_user_id,
                    const std::string& title, int64_t types) {
  Shelf shelf;
  // Failed reads show an empty shelf, as every back-office read does.
  shelf.categories = Categories(business_id);

  // With business_user_id 7 this becomes one group, type IN ('1','2') OR business_user_id = '7',
  // which is ANDed with the tenant, title and kind terms.
  Cond visible = Cond::In("type", {"1", "2"});
  // Without an agent the personal entries of nobody are shown (an empty id
  // would compare equal to the 0 of an entry without an author).
  if (!business_user_id.empty())
    visible = Cond::Any({visible, Cond::Eq("business_user_id", business_user_id)});
  DB entries;
  entries.M(kKnowledges.name).Where("business_id", business_id).Where(visible);
  // Wrapping the title in % matches it anywhere in the entry's title.
  if (!title.empty()) entries.Where("title", Op::kLike, "%" + title + "%");
  // Because this is ANDed with visible, a kind of 3 still shows only the agent's own entries.
  if (types > 0) entries.Where("type", std::to_string(types));
  shelf.entries = entries.Order(kKnowledges.order).Select().value_or_empty();
  return shelf;
}

// Entries are first bucketed by category id, keeping their order, so each category looks up its
// list once.
boost::json::object GroupByKind(const utils::Rows& categories, const utils::Rows& entries) {
  std::map<std::string, utils::Rows> by_category;
  for (const utils::Row& e : entries)
    by_category[utils::Field(e, "business_knowledgecate_id")].push_back(e);

  boost::json::object out;
  for (const std::string kind : {"1", "2", "3"}) {
    boost::json::array group;
    for (const utils::Row& c : categories) {
      if (utils::Field(c, "type") != kind) continue;
      boost::json::object item = utils::ToJson(c).as_object();
      auto it = by_category.find(utils::Field(c, "id"));
      item["lists"] =
          it == by_category.end() ? boost::json::value(nullptr) : utils::ToJson(it->second);
      group.push_back(std::move(item));
    }
    // If the categories are only of kinds 1 and 3, cate2 comes out as null.
    out["cate" + kind] =
        group.empty() ? boost::json::value(nullptr) : boost::json::value(std::move(group));
  }
  return out;
}

}  // namespace models::knowledge
