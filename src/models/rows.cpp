/*
 * Turns string-keyed rows into the typed Agent, Visiter and ChatConfig records. Each text column
 * is read through utils::Field, so an absent column becomes an empty string. Each integer column
 * goes through utils::GetInt, so absent or non-numeric text becomes 0.
 */
#include "models/rows.h"

#include "utils/common.h"

namespace models {
namespace {

// An absent column reads as "" and parses to 0. A missing id therefore gives 0, the value the
// records use for "no such row".
int64_t Int(const utils::Row& row, const char* column) {
  return utils::GetInt(utils::Field(row, column));
}

}  // namespace

Agent Agent::From(const utils::Row& row) {
  // device_push is true only when its column parses to exactly 1. Texts such as "2", "yes" or ""
  // give false.
  return Agent{.id = Int(row, "id"),
               .business_id = Int(row, "business_id"),
               .nickname = utils::Field(row, "nickname"),
               .headimg = utils::Field(row, "headimg"),
               .online = utils::Field(row, "online"),
               .user_type = Int(row, "user_type"),
               .device_push = Int(row, "device_push") == 1,
               .device_id = utils::Field(row, "device_id")};
}

Visiter Visiter::From(const utils::Row& row) {
  return Visiter{.id = Int(row, "id"),
                 .business_id = Int(row, "business_id"),
                 .nickname = utils::Field(row, "nickname"),
                 .headimg = utils::Field(row, "headimg")};
}

ChatConfig ChatConfig::From(const utils::Row& row) {
  return ChatConfig{.id = Int(row, "id"),
                    .business_id = Int(row, "business_id"),
                    .unline_type = Int(row, "unline_type"),
                    .customer_distribute = utils::Field(row, "customer_distribute"),
                    .robot = Int(row, "robot")};
}

}  // namespace models
