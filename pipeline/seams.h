// What the pipeline calls in other parts of the system that it cannot
// include directly (higher layers, or parts not wired yet); main fills them. Each entry
// has a neutral default, so the pipeline runs on its own in tests and
// before a neighbour is wired.
//
// `main` fills the table before the start-up runs; it is read-only after.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/types/module_action.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

struct PipelineSeams {
  // The common normalization of a record at the pipeline entry.
  std::function<void(NormalizedMsgInfo& rec)> NormalizeHttpInfo;

  // The record's API path pattern and its path parameters.
  std::function<std::pair<std::string, std::map<std::string, std::string>>(const NormalizedMsgInfo& rec,
                                                                          const std::string& app)>
      getAPIPathParams;
  // The per-API configuration item of an API string; the default item when
  // the application has none.
  std::function<APIConfigItemType(const std::string& api, const std::string& app)> apiGetAPIConfig;

  // The request/response merge. Returns handled; when handled, `rec`
  // becomes the record to pass on (null when held or dropped). When not
  // handled `rec` is left as it is. It finds the transaction with
  // getTrasactionNoCreate and locks the context only after that returns.
  std::function<bool(NormalizedMsgPtr& rec, ModuleAction final_action)> checkAndHoldIfResponseAwaited;
  // Releases the halves a deleted transaction still holds. Called by the
  // table's deletion with the context's mutex already held (and the table
  // lock released): it must not lock the context again.
  std::function<void(TransactionContext& ctx)> ReqMergeTransactionTimingOut;
  std::function<void(NormalizedMsgInfo* rec, PSrcInfo_PSourceType inbound)>
      ApplyPostMergeOverrideResponseCodeIfNeeded;

  // Stage 2 helpers.
  std::function<void(const NormalizedMsgInfo& rec)> RecordSensorFromLog;
  std::function<void(NormalizedMsgInfo& rec)> PreEnqueuePopulateCommonData;
};

PipelineSeams& Seams();
// Tests: every entry back to its default.
void ResetSeamsForTest();

}  // namespace dorrik
