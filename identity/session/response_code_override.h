// The response-code override for records that the Session row never saw
// whole: records the request/response merge builds from separately logged
// halves, and response halves that the merge releases on time-out without
// their request. Each is overridden once: a record that already carries
// "other_status_code" keeps its code.
//
// main hands the two entry points to the pipeline (Seams() and
// MergeHooks()); both touch only the one record they are given.
#pragma once

#include <string_view>

#include "record/normalized_msg_info.h"

namespace dorrik {

// Applies the override with the Session policy of the record's application;
// a record without an application or one without a Session policy keeps
// its code.
void ApplyOverrideResponseCodeIfConfigured(NormalizedMsgInfo* rec);

// After the merge step: `rec` is what the merge answered (the merged
// record, the record itself, or none) and `inbound` the source of the
// record that came in. Only records the merge built are overridden.
void ApplyPostMergeOverrideResponseCodeIfNeeded(NormalizedMsgInfo* rec, PSrcInfo_PSourceType inbound);

// A half the merge releases on time-out (`reason`, such as
// "response_orphan_timeout"): a response with a body is overridden, with
// the default application's Session policy when it has no application.
void ApplyMergeTimeoutOrphanResponseCodeOverride(NormalizedMsgInfo* rec, std::string_view reason);

// "SOURCE_TYPE_NONE", "REQUEST_LOG", "RESPONSE_LOG", "MERGED_LOG".
std::string_view SourceTypeName(PSrcInfo_PSourceType s);

}  // namespace dorrik
