/*
 * Builds a response half by hand, without any request data, and passes ownership to the caller.
 */
#include "pipeline/merge/test_response.h"

#include <chrono>

namespace dorrik {

NormalizedMsgPtr GetResp() {
  auto rec = std::make_unique<NormalizedMsgInfo>();
  normalize_pii_alloc(*rec);
  rec->ValidHTTPResp = true;
  rec->Id = "testmsgid";
  rec->Src_info.Source = PSrcInfo_PSourceType::RESPONSE_LOG;
  rec->Src_info.RemoteAddress = "1.1.1.1";
  rec->SessionStats.StartTime = std::chrono::system_clock::now();
  rec->SessionStats.TimeToLastDownstreamTxByte = std::chrono::nanoseconds(10000);
  rec->HTTPResp.ResponseCode = 200;
  rec->HTTPResp.CannonicalHeaders["TestKey"] = {"testheadervalue"};
  rec->HTTPResp.Body = R"({"respkey":"value"})";
  // Taken from the body, 19 bytes here, so the two stay in step when the text is edited.
  rec->HTTPResp.BodyLength = static_cast<int64_t>(rec->HTTPResp.Body.size());
  return rec;
}

}  // namespace dorrik
