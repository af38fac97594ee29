// "dp-test-send-resp": pushes the fixed test response record through stage
// 2, a self-test of the path from a record to the upload queue.
#pragma once

namespace dorrik::commands {

void RegisterMergeCommands();

}  // namespace dorrik::commands
