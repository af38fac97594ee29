/*
 * Reduces the module votes of a phase to one action in a single pass, noting blocking modules in
 * the record when one is given.
 */
#include "pipeline/decision/final_decision.h"

#include "core/log/log.h"
#include "pipeline/modules/names.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

ModuleAction DecideFinalAction(NormalizedMsgInfo* rec, const ModuleVotes* votes) {
  if (!votes || votes->empty()) return ModuleAction::Ignore;
  ModuleAction result = ModuleAction::Ignore;
  votes->ForEach([&](ModulesID id, const ModuleReturn& vote) {
    const ModuleAction a = vote.action;
    const int32_t mid = static_cast<int32_t>(id);
    if (a == ModuleAction::Skip || a == ModuleAction::SkipUnconditional || a == ModuleAction::SkipAndBlock) {
      LDebug(rec, "MAIN: Module: ", ModuleIdString(mid), " voted for skip");
      result = a;
      // Returning false ends the visit: a later Block is neither counted nor recorded, while one
      // already visited stays in DropModules.
      return false;
    }
    if (a == ModuleAction::Block) {
      LTrace(rec, "MAIN: Module: ", ModuleIdString(mid), " action: ", static_cast<int32_t>(a));
      if (rec) {
        rec->TervolanAction.DropModules.emplace_back(ModuleIdDisplayName(mid));
        rec->TervolanAction.ModuleActionBlock = true;
      }
    }
    // Ignore is the floor, so a smaller vote such as RateLimit leaves it standing.
    if (static_cast<int32_t>(a) > static_cast<int32_t>(result)) result = a;
    return true;
  });
  return result;
}

}  // namespace dorrik
