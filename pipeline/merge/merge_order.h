// Names of the merge order of a record, as logs and the upload metadata
// ("merge_order") show them.
#pragma once

#include <string_view>

#include "record/enums.h"

namespace dorrik {

// "None", "req_first" or "resp_first"; an out-of-range value (never set by
// the merge) gives "None".
std::string_view String(MergeOrderType order);

}  // namespace dorrik
