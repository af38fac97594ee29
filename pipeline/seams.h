// What the pipeline calls in the layers above it (the metadata library,
// the session module), which it cannot include; main fills them
// (main/wiring.h) and the start-up refuses to run while one is empty. An
// empty entry is skipped as a neutral step, so the pipeline runs on its own
// in tests.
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
  // The record's API path pattern and its path parameters; empty: none.
  std::function<std::pair<std::string, std::map<std::string, std::string>>(const NormalizedMsgInfo& rec,
                                                                          const std::string& app)>
      getAPIPathParams;
  // After the merge: may replace the response code of a merged record by
  // the application's configured one (identity).
  std::function<void(NormalizedMsgInfo* rec, PSrcInfo_PSourceType inbound)>
      ApplyPostMergeOverrideResponseCodeIfNeeded;
};

PipelineSeams& Seams();
// Tests: every entry back to empty.
void ResetSeamsForTest();

}  // namespace dorrik
