#include "commands/merge_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "commands/rest_service.h"
#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/queue/queue.h"
#include "core/settings/run_mode.h"
#include "pipeline/modules/registry_testing.h"
#include "pipeline/seams.h"

namespace dorrik::commands {
namespace {

http::Response Post(std::string path) {
  RegisterBuiltinCommands();
  RegisterMergeCommands();
  std::promise<http::Response> done;
  auto answer = done.get_future();
  {
    http::Request rq;
    rq.method = "POST";
    rq.path = path;
    rq.target = path;
    auto ex = std::make_shared<http::Exchange>(std::move(rq),
                                               [&done](http::Response&& r) { done.set_value(std::move(r)); });
    HandleRestRequest(ex);
  }
  return answer.get();
}

TEST(MergeCommands, TestSendRespReachesTheUploadQueueUnderTheDefaultApp) {
  ResetSeamsForTest();
  InitGlobalConfig();
  PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>());
  testing::StartRegistry();
  SaasEnqueueEnabled = true;
  testing::InstallEmptyQueues();

  http::Response rs = Post("/dp-test-send-resp");
  EXPECT_EQ(rs.status, 200);
  EXPECT_TRUE(rs.body.empty());

  t_queue* q = SaasConnectorQueue();
  ASSERT_EQ(q->MsgCount(), 1u);
  auto batch = q->dequeue_bulk(8);
  ASSERT_EQ(batch.msgs.size(), 1u);
  const auto& rec = batch.msgs[0].normalizedMsg;
  EXPECT_EQ(rec->Id, "testmsgid");
  EXPECT_EQ(rec->IdentifiedApp, GetGlobalConfig()->DefaultAppName);
  EXPECT_EQ(rec->HTTPResp.ResponseCode, 200u);

  SaasEnqueueEnabled = false;
  ClearModuleSlotsForTest();
  ResetSeamsForTest();
}

}  // namespace
}  // namespace dorrik::commands
