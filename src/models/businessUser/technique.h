#pragma once
// Skill groups (business_technique rows): named lists of agents that a chat
// window can restrict assignment to.
#include "models/resource.h"

namespace models::businessUser {

extern const resource::Table kTechniques;

}  // namespace models::businessUser
