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
  // The record's API path pattern and its path parameters.
  std::function<std::pair<std::string, std::map<std::string, std::string>>(const NormalizedMsgInfo& rec,
                                                                          const std::string& app)>
      getAPIPathParams;
  // After the merge: may replace the response code of a merged record by
  // the application's configured one (identity).
  std::function<void(NormalizedMsgInfo* rec, PSrcInfo_PSourceType inbound)>
      ApplyPostMergeOverrideResponseCodeIfNeeded;
};

PipelineSeams& Seams();
// Tests: every entry back to its default.
void ResetSeamsForTest();

}  // namespace dorrik
