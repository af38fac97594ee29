// The request/response merge.
//
// Many sources log a request and its response as two records with the same
// `Id` (REQUEST_LOG and RESPONSE_LOG). Each half runs the first module phase
// and the final decision on its own; then the first half to arrive waits in
// its transaction context until the second comes, and the two become one
// MERGED_LOG record, which alone goes on to stage 2. The merged record is
// the response half with the request half's data moved into it.
//
// A half whose partner never comes is released on its own when the
// transaction table deletes its context. A pair, or a lone half, whose
// final action is a skip vote (Skip, SkipUnconditional, SkipAndBlock) is
// dropped. Every outcome is a counter of RequestResponseMergeStats().
//
// Records whose id is empty or one of the sources' fallback texts ("NOT
// PRESENT", "Not available") are never paired: unrelated traffic without a
// request id would otherwise be merged across transactions. Nor is a half
// that names another host than its transaction or the half held in it
// (TransactionHost): it goes on alone, counted in HostMismatch, and the
// held half keeps waiting for its own partner.
//
// Concurrency: holding and merging happen under the context's mutex, taken
// after the table lookup returned, so exactly one of two racing halves
// finds the other held. Releases to stage 2 run after that mutex is let go
// (or, for the time-out release, with only the mutex the table's deletion
// holds).
#pragma once

#include <functional>
#include <string_view>

#include "core/types/module_action.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// Where released halves go. The defaults are stage 2
// (prepare_stage2_processing) and the alert hold queue, replaced by tests
// only. The response-code override is the identity layer's, filled by main
// (main/wiring.h); empty, it is skipped.
struct MergeReleaseHooks {
  std::function<void(NormalizedMsgPtr)> stage2;
  std::function<void(NormalizedMsgPtr)> hold;
  // (record, reason): may replace a released response's status code by the
  // application's configured one; logs the reason.
  std::function<void(NormalizedMsgInfo*, std::string_view reason)> ApplyMergeTimeoutOrphanResponseCodeOverride;
};
MergeReleaseHooks& MergeHooks();
void ResetMergeHooksForTest();

// 2, 7 and 8: the votes that drop a half or a pair.
bool IsMergeSkipVote(ModuleAction a);

// Called after the final decision. Returns handled; when handled, `rec`
// becomes the record to pass on: null when it was held or dropped, the
// merged record when it completed a pair, itself when it arrived merged.
// When not handled (no stored transaction, an id that is never paired,
// another host, a record of another source) `rec` is left as it is and goes
// on unmerged.
bool checkAndHoldIfResponseAwaited(NormalizedMsgPtr& rec, ModuleAction final_action);

// The identity and metadata part of the merge of request half `q` into `m`.
void mergeMetaData(NormalizedMsgInfo& m, NormalizedMsgInfo& q);

// Releases the halves still held by a context being deleted. The caller
// holds the context's mutex (and not the table lock).
void ReqMergeTransactionTimingOut(TransactionContext& ctx);

}  // namespace dorrik
