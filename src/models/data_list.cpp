/*
 * Lists a page of rows with the rows of a second table attached to each, the way a join would.
 * GetDataList collects each page row's key, reads the matching rows with one IN statement (limited
 * to the tenant when one is given), and hands them to AttachRelated. AttachRelated matches them to
 * each page row and shapes the result.
 */
#include "models/data_list.h"

#include <vector>

#include "models/db/db.h"
#include "utils/common.h"

namespace models {

namespace {

utils::Map AsMap(const utils::Row& row) {
  utils::Map out;
  for (const auto& [k, v] : row) out.emplace(k, v);
  return out;
}

// A missing column reads as "", the same as an empty one.
std::string ValueOf(const utils::Row& row, std::string_view column) {
  auto it = row.find(std::string(column));
  return it == row.end() ? std::string() : it->second;
}

}  // namespace

utils::List AttachRelated(const utils::Rows& page, const utils::Rows& related,
                          const Relation& relation) {
  utils::List out;
  out.reserve(page.size());
  for (const utils::Row& row : page) {
    utils::Map item = AsMap(row);
    if (related.empty()) {
      out.emplace_back(std::move(item));
      continue;
    }
    const std::string key = ValueOf(row, relation.key);
    std::vector<const utils::Row*> matches;
    for (const utils::Row& other : related)
      if (utils::Equal(ValueOf(other, relation.id), key)) matches.push_back(&other);

    const std::string returnkey(relation.returnkey);
    if (relation.shape == Attach::kFirst && !matches.empty()) {
      item[returnkey] = utils::Value(AsMap(*matches.front()));
    } else if (relation.shape == Attach::kPrefixed && !matches.empty()) {
      for (const auto& [column, value] : *matches.front()) {
        // For example, returnkey "user" and column "name" give "user_name". A value the page row
        // already has is kept, but an empty one is overwritten.
        utils::Value& slot = item[returnkey + "_" + column];
        if (utils::Empty(slot)) slot = value;
      }
    } else if (matches.empty()) {
      item[returnkey] = utils::Value();  // written as null
    } else {
      utils::List all;
      for (const utils::Row* m : matches) all.emplace_back(AsMap(*m));
      item[returnkey] = utils::Value(std::move(all));
    }
    out.emplace_back(std::move(item));
  }
  return out;
}

utils::List GetDataList(const utils::Rows& page, const Relation& relation) {
  if (page.empty()) return {};
  std::vector<std::string> keys;
  keys.reserve(page.size());
  for (const utils::Row& row : page) keys.push_back(ValueOf(row, relation.key));
  DB db;
  db.M(relation.table).Field(relation.field).Where(Cond::In(relation.id, keys));
  if (!relation.business_id.empty()) db.Where("business_id", relation.business_id);
  // value_or_empty turns a failed read into no related rows, which AttachRelated passes through
  // unchanged.
  const utils::Rows related = db.Select().value_or_empty();
  return AttachRelated(page, related, relation);
}

}  // namespace models
