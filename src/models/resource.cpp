/*
 * Generic reads and writes over a resource::Table description, scoped to one tenant. Writes build
 * their row with Writable, which keeps only the table's writable columns from the form and sets
 * business_id. Reads start from Tenant, which scopes by business_id and hides soft-deleted rows,
 * and Narrow then adds the table's filters from the form. Edit and Del add the business_id
 * condition themselves. Failed reads fall back to empty values.
 */
#include "models/resource.h"

#include "models/db/db.h"
#include "utils/common.h"
#include "utils/date.h"

namespace models::resource {
namespace {

// The tenant's rows of the table, not flagged deleted.
DB& Tenant(DB& db, const Table& t, const std::string& business_id) {
  db.M(t.name).Where("business_id", business_id);
  // Del sets the flag to 1, so only rows holding 0 are kept.
  if (!t.soft_delete.column.empty()) db.Where(t.soft_delete.column, "0");
  return db;
}

DB& Narrow(DB& db, const Table& t, const utils::Row& form) {
  for (const Filter& f : t.filters) {
    const std::string value = utils::Field(form, f.field);
    // An empty form field adds no filter, so no filter can search for an empty value.
    if (value.empty()) continue;
    // A filter's column overrides the form field name when the database column is named
    // differently.
    const std::string& column = f.column.empty() ? f.field : f.column;
    switch (f.match) {
      case Match::kLike:
        db.Where(column, Op::kLike, "%" + value + "%");
        break;
      case Match::kEqual:
        db.Where(column, value);
        break;
      case Match::kIdList:
        // For example, types "1,3" becomes types IN ('1','3').
        db.Where(Cond::In(column, utils::Split(value, ',')));
        break;
    }
  }
  return db;
}

}  // namespace

utils::Row Writable(const Table& t, const utils::Row& form, const std::string& business_id) {
  utils::Row row;
  for (const auto& column : t.writable)
    if (auto it = form.find(column); it != form.end()) row.insert(*it);
  row["business_id"] = business_id;
  return row;
}

bool Exists(const Table& t, const utils::Row& row) {
  DB db;
  db.M(t.name).Where("business_id", utils::Field(row, "business_id"));
  if (t.duplicate_key.empty()) {
    // Without a duplicate key, every column of the written row must match, and business_id is
    // compared a second time.
    for (const auto& [column, value] : row) db.Where(column, value);
  } else {
    for (const auto& column : t.duplicate_key) db.Where(column, utils::Field(row, column));
  }
  // A failed read finds nothing, as every back-office read does.
  return !db.Find().value_or_empty().empty();
}

std::pair<int64_t, utils::Error> Add(const Table& t, const std::string& business_id,
                                     const utils::Row& form) {
  utils::Row row = Writable(t, form, business_id);
  // set_on_add columns are copied from the form only here, so Edit cannot change them unless they
  // are also writable.
  for (const auto& column : t.set_on_add)
    if (auto it = form.find(column); it != form.end()) row.insert(*it);
  row["create_time"] = utils::Now();
  auto [id, err] = DB().M(t.name).Insert(row);
  return {id, std::move(err)};
}

utils::Error Edit(const Table& t, const std::string& business_id, const std::string& id,
                  const utils::Row& form) {
  utils::Row row = Writable(t, form, business_id);
  // Returning without a query keeps a form with no writable fields from sending an UPDATE that has
  // nothing to set.
  if (row.size() == 1) return std::nullopt;  // business_id alone: nothing changes
  return DB().M(t.name).Where("id", id).Where("business_id", business_id).Update(row).error;
}

utils::Error Del(const Table& t, const std::string& business_id, const std::string& ids) {
  DB db;
  db.M(t.name).Where(Cond::In("id", utils::Split(ids, ','))).Where("business_id", business_id);
  // Soft delete sets the flag to 1 on the matched rows instead of removing them.
  if (!t.soft_delete.column.empty()) return db.Update({{t.soft_delete.column, "1"}}).error;
  return db.Delete().error;
}

Page ReadPage(DB& db, const Ordering& order, utils::PageWindow paging) {
  Page out;
  // The count first: it ignores the order and the page the rows read adds.
  out.count = db.Count().value_or_empty();
  if (!order.empty()) db.Order(order);
  out.list = db.Page(paging.page).Limit(paging.limit).Select().value_or_empty();
  return out;
}

Page Lists(const Table& t, const std::string& business_id, const utils::Row& form,
           utils::PageWindow paging) {
  DB db;
  return ReadPage(Narrow(Tenant(db, t, business_id), t, form), t.order, paging);
}

int64_t CountWhere(const Table& t, const std::string& business_id, const utils::Row& form,
                   const std::string& column, const std::string& value) {
  DB db;
  return Narrow(Tenant(db, t, business_id), t, form).Where(column, value).Count().value_or_empty();
}

utils::Row Detail(const Table& t, const std::string& business_id, const std::string& id) {
  // An empty id returns an empty row without sending a query.
  if (id.empty()) return {};
  DB db;
  return Tenant(db, t, business_id).Where("id", id).Find().value_or_empty();
}

bool AnyIn(const std::string& table, const std::string& business_id, const std::string& column,
           const std::string& ids) {
  // Only id is read, since all that matters is whether a row exists.
  return !DB().M(table)
              .Field("id")
              .Where("business_id", business_id)
              .Where(Cond::In(column, utils::Split(ids, ',')))
              .Find()
              .value_or_empty()
              .empty();
}

utils::Row First(const Table& t, const std::string& business_id) {
  DB db;
  // Ordering by id ascending returns the tenant's row with the lowest id.
  return Tenant(db, t, business_id).Order("id", Dir::kAsc).Find().value_or_empty();
}

}  // namespace models::resource
