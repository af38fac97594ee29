#include "commands/merge_commands.h"

#include "commands/command_table.h"
#include "core/config/global_config.h"
#include "pipeline/entry/pipeline_entry.h"
#include "pipeline/merge/test_response.h"

namespace dorrik::commands {

namespace {

void TestSendResp(const http::Request&, http::Response& rs) {
  NormalizedMsgPtr rec = GetResp();
  // Stage 2 drops records without an application; the self-test goes to
  // the default one so that it reaches the upload queue.
  if (auto g = GetGlobalConfig()) rec->IdentifiedApp = g->DefaultAppName;
  prepare_stage2_processing(std::move(rec));
  rs.status = 200;
  rs.body.clear();
}

}  // namespace

void RegisterMergeCommands() { RegisterCommand("dp-test-send-resp", TestSendResp); }

}  // namespace dorrik::commands
