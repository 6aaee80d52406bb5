#pragma once
// Leave-message forms: the fields a tenant designs (business_fields rows) and
// the templates that group them (business_msgtpl rows).
#include <string>

#include "models/db/db.h"
#include "models/db/result.h"
#include "models/resource.h"
#include "utils/value.h"

namespace models::chatLeavemsg {

extern const resource::Table kFields;
extern const resource::Table kMsgtpls;

// The tenant's template with that id; an empty row when there is none.
Result<utils::Row> Msgtpl(const std::string& business_id, const std::string& id);
// A new tenant's first form, written on the sign-up's connection `h` (inside
// its transaction): a template of three required fields, name, contact and
// message, so that its visitors can leave a message from the first minute.
[[nodiscard]] utils::Error AddDefaultForm(const Handle& h, const std::string& business_id,
                                          const std::string& now);
// The template's active fields (status 1) among its comma-separated
// fields_ids, oldest first; only fields of the template's own
// tenant, so a template cannot show or collect another tenant's fields.
Result<utils::Rows> ActiveFields(const utils::Row& msgtpl);

}  // namespace models::chatLeavemsg
