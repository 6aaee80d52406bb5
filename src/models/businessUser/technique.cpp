/*
 * Describes the skill-group table to the generic resource layer.
 */
#include "models/businessUser/technique.h"

namespace models::businessUser {

// A group_ids filter is matched as an id list against the id column; newest group first.
const resource::Table kTechniques{
    .name = "business_technique",
    .writable = {"title", "business_user_ids", "status"},
    .filters = {{"title", resource::Match::kLike},
                {"group_ids", resource::Match::kIdList, "id"},
                {"status", resource::Match::kEqual}},
    .order = {{"id", Dir::kDesc}},
    .duplicate_key = {"title"},
};

}  // namespace models::businessUser
