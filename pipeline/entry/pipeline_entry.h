// The pipeline entry: every intake adapter hands each new record here, on
// its own task, and gets back whether the transaction is allowed.
//
// The entry normalizes the record, runs the first module phase, folds the
// votes into the final action, and passes the record on (merge, alert hold
// or stage 2) before it returns, so an in-line answer is given only after
// the record has been queued, held or dropped.
#pragma once

#include "record/normalized_msg_info.h"

namespace dorrik {

// Returns allow: false only for a final action of Block or SkipAndBlock.
// `flag` is not read.
bool trigger_controller_framework_msg_req(NormalizedMsgPtr rec, bool flag = true);

// False only for the system's own deny answer coming back as a logged
// response: a 401 whose body contains the configured deny text.
bool _shouldInvokeModules(const NormalizedMsgInfo& rec);

// False when a merged record is a redirect or a non-API content type that
// is not to be uploaded.
bool checkIfRestAPIResponse(const NormalizedMsgInfo& rec);

// Stage 2: the second module phase, the common upload fields, and the
// connector queues. Also called for records released by the alert hold
// queue and by the merge's time-out. A null record does nothing.
void prepare_stage2_processing(NormalizedMsgPtr rec);

}  // namespace dorrik
