#pragma once
// Chat-window configurations (business_chat rows): one per site a tenant
// embeds its window in.
#include "models/resource.h"

namespace models::chatWindow {

extern const resource::Table kChats;

}  // namespace models::chatWindow
