// kong_log written back as JSON, as a relaying data path sends it to the
// remote controller's log route: every member in field order under its own
// key; empty texts and zero numbers as such; absent (empty) lists, maps and
// kept members as null; maps with sorted keys; raw bodies as they are, or
// null when they are not one well-formed JSON value.
#pragma once

#include <string>
#include <vector>

#include "intake/kong/kong_log.h"

namespace dorrik {

void AppendKongLogJson(std::string& out, const kong_log& log);
// A JSON list of the records.
std::string EncodeKongLogList(const std::vector<kong_log>& logs);

}  // namespace dorrik
