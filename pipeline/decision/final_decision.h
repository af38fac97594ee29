// Folding the votes of a phase into one final action.
#pragma once

#include "core/types/module_action.h"
#include "pipeline/modules/module_types.h"

namespace dorrik {

struct NormalizedMsgInfo;

// The final action of a votes map: Ignore for none; the first skip vote
// (Skip, SkipUnconditional, SkipAndBlock) at once; otherwise the largest of
// Ignore and every vote. Votes are visited in ascending module identifier
// order, so the same votes always give the same action.
//
// With a record, every Block vote visited names its module in the record's
// `DropModules` and sets its `ModuleActionBlock`. Connectors pass no record:
// a record on both connector queues is read by two tasks and must not be
// written.
ModuleAction DecideFinalAction(NormalizedMsgInfo* rec, const ModuleVotes* votes);

// Whether an in-line source gets the allow answer for a final action.
inline bool ActionAllows(ModuleAction a) { return a != ModuleAction::Block && a != ModuleAction::SkipAndBlock; }

}  // namespace dorrik
