/*
 * Feeds fixed records into stage 2 on request, to test the way to the upload queue. Each handler
 * builds a fresh record, hands it to prepare_stage2_processing and replies 200 with an empty body.
 * That reply says only that the call returned, not that the record was queued.
 */
#include "commands/merge_commands.h"

#include "commands/command_table.h"
#include "core/config/global_config.h"
#include "pipeline/entry/pipeline_entry.h"
#include "pipeline/merge/test_response.h"

namespace dorrik::commands {

namespace {

// The host name of the test request; any fixed name serves.
constexpr char kTestHost[] = "dp-selftest.local";

void TestSendReq(const http::Request&, http::Response& rs) {
  prepare_stage2_processing(GetTestRequest());
  rs.status = 200;
  rs.body.clear();
}

void TestSendResp(const http::Request&, http::Response& rs) {
  NormalizedMsgPtr rec = GetResp();
  // Stage 2 drops records without an application; the self-test goes to
  // the default one so that it reaches the upload queue.
  if (auto g = GetGlobalConfig()) rec->IdentifiedApp = g->DefaultAppName;
  // The record is moved away, so all changes to it belong above this call.
  prepare_stage2_processing(std::move(rec));
  rs.status = 200;
  rs.body.clear();
}

}  // namespace

// Makes a new record per call, owned by the caller. The tests compare these values, so a change
// here needs one there.
NormalizedMsgPtr GetTestRequest() {
  auto rec = std::make_unique<NormalizedMsgInfo>();
  normalize_pii_alloc(*rec);
  rec->ValidHTTPReq = true;
  rec->Id = "testmsgid";
  rec->UserId = "testuser";
  rec->L7Protocol = "HTTP 1.1";
  rec->Src_info.Source = PSrcInfo_PSourceType::REQUEST_LOG;
  rec->Src_info.RemoteAddress = "1.1.1.1";
  if (auto g = GetGlobalConfig()) rec->IdentifiedApp = g->DefaultAppName;
  rec->HTTPReq.Method = "GET";
  rec->HTTPReq.Url = "/test";
  rec->HTTPReq.Uri = "/test";
  rec->HTTPReq.CannonicalHeaders["Host"] = {kTestHost};
  rec->HTTPReq.CannonicalHeaders["User-Agent"] = {"testAgent"};
  rec->HTTPReq.CannonicalHeaders["Content-Length"] = {"0"};
  rec->HTTPReq.Body = R"({"reqkey":"value"})";
  // Taken from the body so that the two cannot drift apart; it is 18 for the present text.
  rec->HTTPReq.BodyLength = static_cast<int64_t>(rec->HTTPReq.Body.size());
  rec->SessionKey = "testsessionkey";
  rec->AuthSessionKey = "testauthkey";
  rec->APIID = 40;
  return rec;
}

void RegisterMergeCommands() {
  RegisterCommand("dp-test-send-req", TestSendReq);
  RegisterCommand("dp-test-send-resp", TestSendResp);
}

}  // namespace dorrik::commands
