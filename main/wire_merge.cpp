#include "commands/merge_commands.h"
#include "main/wiring.h"
#include "pipeline/merge/merge.h"
#include "pipeline/seams.h"

namespace dorrik {

void WireMerge(StartupSeams& /*seams*/) {
  Seams().checkAndHoldIfResponseAwaited = checkAndHoldIfResponseAwaited;
  Seams().ReqMergeTransactionTimingOut = ReqMergeTransactionTimingOut;
  commands::RegisterMergeCommands();
}

}  // namespace dorrik
