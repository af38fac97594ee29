/*
 * Runs the two self-test commands against a real module registry and looks at what arrives on the
 * upload queue. Each test resets the seams, publishes a configuration, starts the registry and
 * puts empty queues in place before it posts, then undoes the global settings.
 */
#include "commands/merge_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "commands/rest_service.h"
#include "commands/testing/call_command.h"
#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/queue/queue.h"
#include "core/settings/run_mode.h"
#include "pipeline/modules/registry_testing.h"
#include "pipeline/seams.h"

namespace dorrik::commands {
namespace {

// Registers the merge commands in addition to the built-in ones before calling, so a test needs no
// registration step.
http::Response Post(std::string path) {
  RegisterBuiltinCommands();
  RegisterMergeCommands();
  return CallCommandForTest("POST", std::move(path));
}

TEST(MergeCommands, TestSendRespReachesTheUploadQueueUnderTheDefaultApp) {
  ResetSeamsForTest();
  InitGlobalConfig();
  // An empty table means that no application has settings of its own in these tests.
  PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>());
  testing::StartRegistry();
  SaasEnqueueEnabled = true;
  // Starting from empty queues makes the exact counts below meaningful.
  testing::InstallEmptyQueues();

  http::Response rs = Post("/dp-test-send-resp");
  EXPECT_EQ(rs.status, 200);
  EXPECT_TRUE(rs.body.empty());

  t_queue* q = SaasConnectorQueue();
  ASSERT_EQ(q->MsgCount(), 1u);
  // The count is checked first because dequeuing takes the records off the queue. The 8 is only an
  // upper bound, larger than the number expected.
  auto batch = q->dequeue_bulk(8);
  ASSERT_EQ(batch.msgs.size(), 1u);
  const auto& rec = batch.msgs[0].normalizedMsg;
  EXPECT_EQ(rec->Id, "testmsgid");
  EXPECT_EQ(rec->IdentifiedApp, GetGlobalConfig()->DefaultAppName);
  EXPECT_EQ(rec->HTTPResp.ResponseCode, 200u);

  // The switch and the module slots are global and would otherwise carry over into later tests.
  SaasEnqueueEnabled = false;
  ClearModuleSlotsForTest();
  ResetSeamsForTest();
}

TEST(MergeCommands, TestSendReqTwicePutsTwoTestRequestsOnTheUploadQueue) {
  ResetSeamsForTest();
  InitGlobalConfig();
  PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>());
  testing::StartRegistry();
  SaasEnqueueEnabled = true;
  testing::InstallEmptyQueues();

  // Both requests carry the same id; the second must be queued as well, not dropped as a repeat or
  // merged into the first.
  for (int i = 0; i < 2; ++i) {
    http::Response rs = Post("/dp-test-send-req");
    EXPECT_EQ(rs.status, 200);
    EXPECT_TRUE(rs.body.empty());
  }
  t_queue* q = SaasConnectorQueue();
  auto batch = q->dequeue_bulk(8);
  ASSERT_EQ(batch.msgs.size(), 2u);
  for (const auto& m : batch.msgs) {
    const auto& rec = m.normalizedMsg;
    EXPECT_EQ(rec->Id, "testmsgid");
    EXPECT_EQ(rec->UserId, "testuser");
    EXPECT_EQ(rec->IdentifiedApp, GetGlobalConfig()->DefaultAppName);
    EXPECT_TRUE(rec->ValidHTTPReq);
    EXPECT_EQ(rec->HTTPReq.Method, "GET");
    EXPECT_EQ(rec->HTTPReq.Uri, "/test");
    EXPECT_EQ(rec->HTTPReq.Body, R"({"reqkey":"value"})");
    // The length in bytes of the body compared above.
    EXPECT_EQ(rec->HTTPReq.BodyLength, 18);
    EXPECT_EQ(rec->APIID, 40u);
  }

  SaasEnqueueEnabled = false;
  ClearModuleSlotsForTest();
  ResetSeamsForTest();
}

}  // namespace
}  // namespace dorrik::commands
