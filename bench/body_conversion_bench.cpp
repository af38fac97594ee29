// Body work of the late fill on 1 KiB bodies: JSON validation, a form to
// JSON, a four-field multipart form to JSON and a SOAP envelope to JSON.
// Goals: under 5 us per body per core, XML under 10 us.
//
//   ninja -C <build> body_conversion_bench && <build>/bench/body_conversion_bench
#include <benchmark/benchmark.h>

#include <string>

#include "core/config/deep_parse.h"
#include "core/log/log.h"
#include "record/body/body_conversion.h"
#include "record/body/content_detection.h"

namespace {

using namespace dorrik;

// Generates bodies of about 1 KiB in four formats and times one conversion or check on each, then
// times filling the content of a whole record. Bodies are built before the timed loops, so only
// the conversion counts there. The two record benchmarks differ in this, as they build a new
// record inside the loop. The deep-parse switch and the log level are set through free functions,
// so they hold beyond the benchmark that sets them.
std::string JsonBody() {
  std::string s = "{\"order\":{\"id\":12345,\"items\":[";
  // The size is tested before an item is added, so the body ends just past 1000 bytes: less than
  // one item over, plus the three closing characters.
  for (int i = 0; s.size() < 1000; ++i) {
    if (i) s += ",";
    s += "{\"sku\":\"SKU-" + std::to_string(i) + "\",\"qty\":" + std::to_string(i % 7) + ",\"price\":19.99}";
  }
  return s + "]}}";
}

// Each value mixes both kinds of form escape: "value+3%20with%2Fescapes" decodes to "value 3
// with/escapes", so no field can be passed through unchanged.
std::string FormBody() {
  std::string s;
  for (int i = 0; s.size() < 1000; ++i) {
    if (i) s += "&";
    s += "field" + std::to_string(i) + "=value+" + std::to_string(i) + "%20with%2Fescapes";
  }
  return s;
}

// Four values of 220 bytes make 880; the part headers and boundaries bring the body to 1146 bytes.
std::string MultipartBody() {
  std::string s;
  for (int i = 0; i < 4; ++i)
    s += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"field" + std::to_string(i) + "\"\r\n\r\n" +
         std::string(220, static_cast<char>('a' + i)) + "\r\n";
  return s + "--BOUNDARY--\r\n";
}

std::string SoapBody() {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
      "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:m=\"urn:shop\"><soapenv:Header>"
      "<m:Auth token=\"abc123\"/></soapenv:Header><soapenv:Body><m:PlaceOrder>";
  // Stops at 960 rather than 1000 because the closing tags below add another 49 bytes.
  for (int i = 0; s.size() < 960; ++i)
    s += "<m:Item sku=\"SKU-" + std::to_string(i) + "\"><m:Qty>" + std::to_string(i % 5) + "</m:Qty></m:Item>";
  return s + "</m:PlaceOrder></soapenv:Body></soapenv:Envelope>";
}

// The constructor runs during static initialization, before main starts the benchmarks, so the log
// level is already set when the first loop runs.
struct Quiet {
  Quiet() { log::SetLevel(log::Level::Error); }
} quiet;

void BM_ValidateJson(benchmark::State& state) {
  std::string body = JsonBody();
  for (auto _ : state) benchmark::DoNotOptimize(ValidateJSONData(body));
  state.SetBytesProcessed(state.iterations() * body.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateJson);

void BM_FormToJson(benchmark::State& state) {
  // Argument 0 runs with deep parsing off and 1 with it on. The switch is put back to off at the
  // end, so that benchmarks running later don't inherit it.
  SetDeepParseEnabled(state.range(0) != 0);
  std::string body = FormBody();
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  for (auto _ : state) benchmark::DoNotOptimize(convertFormDataToJson(*rec, body));
  state.SetBytesProcessed(state.iterations() * body.size());
  state.SetItemsProcessed(state.iterations());
  SetDeepParseEnabled(false);
}
BENCHMARK(BM_FormToJson)->Arg(0)->Arg(1)->ArgName("deep");

void BM_MultipartToJson(benchmark::State& state) {
  // The boundary in the content type passed below must match the one MultipartBody writes, or the
  // parts would not be found.
  std::string body = MultipartBody();
  ContentOptions opts;
  opts.parse_multipart = true;
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  for (auto _ : state)
    benchmark::DoNotOptimize(GetMultiPartFormData(*rec, opts, "multipart/form-data; boundary=BOUNDARY", body));
  state.SetBytesProcessed(state.iterations() * body.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MultipartToJson);

void BM_SoapToJson(benchmark::State& state) {
  std::string body = SoapBody();
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  for (auto _ : state) benchmark::DoNotOptimize(GetXMLBodyToJSONTransform(*rec, ContentOptions{}, body, true));
  state.SetBytesProcessed(state.iterations() * body.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SoapToJson);

}  // namespace

namespace {

// The whole body step of one Kong-style record with 1 KiB JSON bodies on
// both halves, as the load script sends them; BM_JsonRecordOnly makes the
// same record without the step, so the difference is what the step costs.
NormalizedMsgPtr JsonRecord(const std::string& body) {
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  rec->ValidHTTPReq = rec->ValidHTTPResp = true;
  rec->IdentifiedApp = "Unknown";
  rec->HTTPReq.Body = rec->HTTPResp.Body = body;
  // Both halves get the same body, length and content type, so the request and response steps have
  // equal input.
  rec->HTTPReq.BodyLength = rec->HTTPResp.BodyLength = static_cast<int64_t>(body.size());
  rec->HTTPReq.CannonicalHeaders["Content-Type"] = {"application/json"};
  rec->HTTPResp.CannonicalHeaders["Content-Type"] = {"application/json"};
  return rec;
}

void BM_JsonRecordOnly(benchmark::State& state) {
  std::string body = JsonBody();
  for (auto _ : state) benchmark::DoNotOptimize(JsonRecord(body));
}
BENCHMARK(BM_JsonRecordOnly);

void BM_BodyStepJsonRecord(benchmark::State& state) {
  std::string body = JsonBody();
  for (auto _ : state) {
    // The record is made anew each time because the two steps fill it in; a reused one would
    // arrive already populated after the first iteration.
    auto rec = JsonRecord(body);
    PopulateRequestContent(*rec);
    PopulateResponseContent(*rec);
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(BM_BodyStepJsonRecord);

}  // namespace
