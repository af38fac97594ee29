#include "intake/sniffer/sniffer_relay_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/stats/stats_records.h"
#include "intake/kong/kong_log_writer.h"
#include "intake/sniffer/sniffer_convert.h"

namespace dorrik {
namespace {

void AddWireHeader(google::protobuf::RepeatedPtrField<suricata::HttpHeader>* to, const std::string& name,
               const std::string& value) {
  auto* h = to->Add();
  h->set_name(name);
  h->set_value(value);
}

suricata::HttpTransaction WireFull() {
  suricata::HttpTransaction tx;
  tx.set_flow_id(7);
  tx.set_tx_id(3);
  tx.set_src_ip("203.0.113.7");
  tx.set_src_port(40001);
  tx.set_dst_ip("10.0.0.2");
  tx.set_dst_port(8080);
  tx.set_response_latency(1999);
  tx.set_error_flags(0b1010);
  auto* rq = tx.mutable_request();
  rq->set_method("POST");
  rq->set_uri("/api/v1/orders?q=<a&b>\"caf\xc3\xa9\"");
  rq->set_http_version("HTTP/1.1");
  rq->set_host("shop.example");
  AddWireHeader(rq->mutable_headers(), "Content-Type", "application/json");
  AddWireHeader(rq->mutable_headers(), "X-Twice", "first");
  AddWireHeader(rq->mutable_headers(), "x-twice", "second");
  AddWireHeader(rq->mutable_headers(), ":authority", "shop.example:8443");
  AddWireHeader(rq->mutable_headers(), "X-Odd", "tab\there \xe2\x80\xa8");
  rq->set_body("eyJvcmRlciI6MX0=");
  auto* rs = tx.mutable_response();
  rs->set_status_code(201);
  rs->set_status("Created");
  rs->set_http_version("HTTP/1.1");
  AddWireHeader(rs->mutable_headers(), "Server", "edge");
  AddWireHeader(rs->mutable_headers(), "Content-Type", "application/json");
  rs->set_body("eyJvayI6dHJ1ZX0=");
  return tx;
}

// One record as the relaying reader writes it into the batch's list.
void Relay(SnifferRelayList& list, const suricata::HttpTransaction& tx, const SnifferOptions& o) {
  list.AppendLog(convertProtoToKong(tx, SensorLoggingModeType::Default, o));
}

TEST(SnifferRelayList, ListsRecordsInOrderAndStartsAgainEmpty) {
  SnifferOptions o;
  SnifferRelayList list;
  EXPECT_EQ(list.Take(), "[]");
  suricata::HttpTransaction a = WireFull(), b = WireFull();
  b.mutable_request()->set_uri("/second");
  Relay(list, a, o);
  Relay(list, b, o);
  EXPECT_EQ(list.size(), 2u);
  std::vector<kong_log> back;
  auto err = ParseKongLogList(list.Take(), back);
  ASSERT_FALSE(err.has_value()) << *err;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].Request.Uri, a.request().uri());
  EXPECT_EQ(back[1].Request.Uri, "/second");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.Take(), "[]");
}

// The list is one the controller's log route reads: a body that is not
// UTF-8 (nor base64) is null there.
TEST(SnifferRelayList, ABodyThatIsNotUtf8IsNullAndTheListReadsBack) {
  SnifferOptions o;
  SnifferRelayList list;
  for (const char* body : {"caf\xe9", "caf\xc3\xa9", "\xed\xa0\x80", "eyJvcmRlciI6MX0="}) {
    suricata::HttpTransaction tx = WireFull();
    tx.mutable_request()->set_body(body);
    Relay(list, tx, o);
  }
  const std::string text = list.Take();
  std::vector<kong_log> back;
  auto err = ParseKongLogList(text, back);
  ASSERT_FALSE(err.has_value()) << *err;
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0].Request.Body64, "");
  EXPECT_EQ(back[1].Request.Body64, "\"caf\xc3\xa9\"");
  EXPECT_EQ(back[2].Request.Body64, "");
  EXPECT_EQ(back[3].Request.Body64, "\"eyJvcmRlciI6MX0=\"");
}

// Whatever byte a body holds, the list reads back, with the body as it
// was sent or null.
TEST(SnifferRelayList, EveryByteOfABodyLeavesAListThatReadsBack) {
  SnifferOptions o;
  for (size_t at : {0, 37, 71}) {
    for (int b = 0; b < 256; ++b) {
      std::string body(72, 'Q');
      body[at] = static_cast<char>(b);
      suricata::HttpTransaction tx = WireFull();
      tx.mutable_request()->set_body(body);
      SnifferRelayList list;
      Relay(list, tx, o);
      std::vector<kong_log> back;
      auto err = ParseKongLogList(list.Take(), back);
      ASSERT_FALSE(err.has_value()) << "byte " << b << " at " << at << ": " << *err;
      ASSERT_EQ(back.size(), 1u);
      const std::string& got = back[0].Request.Body64;
      EXPECT_TRUE(got.empty() || got == "\"" + body + "\"") << "byte " << b << " at " << at << ": " << got;
    }
  }
}

TEST(SnifferRelayList, ABatchsBufferIsReusedOnceItsBytesAreReleased) {
  std::string bytes(100000, 'x');
  const char* data = bytes.data();
  auto held = SnifferRelayBytes(std::move(bytes));
  EXPECT_EQ(held->data(), data);
  EXPECT_EQ(held->size(), 100000u);
  held.reset();
  std::string again = SnifferRelayBuffer();
  EXPECT_EQ(again.data(), data);
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), 100000u);
}

}  // namespace
}  // namespace dorrik
