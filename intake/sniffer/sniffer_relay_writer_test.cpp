#include "intake/sniffer/sniffer_relay_writer.h"

#include <gtest/gtest.h>

#include "core/stats/stats_records.h"
#include "intake/kong/kong_log_writer.h"
#include "intake/sniffer/sniffer_convert.h"

namespace dorrik {
namespace {

constexpr uint64_t kRelayNow = 1700000000123;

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

// What the kong_log road writes for the same bytes.
std::string KongRoad(const std::vector<std::string>& messages, SensorLoggingModeType mode, const SnifferOptions& o) {
  std::vector<kong_log> logs;
  for (const auto& m : messages) {
    suricata::HttpTransaction tx;
    EXPECT_TRUE(tx.ParseFromString(m));
    logs.push_back(convertProtoToKong(tx, mode, o));
    logs.back().Started_at = kRelayNow;
  }
  return EncodeKongLogList(logs);
}

struct RelayCase {
  const char* name;
  std::function<void(suricata::HttpTransaction&)> edit;
};

TEST(SnifferRelayList, WritesTheBytesOfTheKongLogRoadInEveryMode) {
  const std::vector<RelayCase> cases = {
      {"full", [](auto&) {}},
      {"host beside :authority",
       [](auto& tx) { AddWireHeader(tx.mutable_request()->mutable_headers(), "HOST", "named.example"); }},
      {"other flags and latency", [](auto& tx) {
         tx.set_error_flags(0b0101);
         tx.set_response_latency(2000);
       }},
      {"all flags", [](auto& tx) { tx.set_error_flags(0xFF); }},
      {"largest ids and ports", [](auto& tx) {
         tx.set_flow_id(0xFFFFFFFF);
         tx.set_tx_id(0xFFFFFFFF);
         tx.set_src_port(0xFFFFFFFF);
         tx.set_dst_port(0xFFFFFFFF);
       }},
      {"zero ids and ports", [](auto& tx) {
         tx.set_flow_id(0);
         tx.set_tx_id(0);
         tx.set_dst_port(0);
       }},
      {"no request", [](auto& tx) { tx.clear_request(); }},
      {"no response", [](auto& tx) { tx.clear_response(); }},
      {"empty", [](auto& tx) { tx.Clear(); }},
      {"halves without headers or bodies", [](auto& tx) {
         tx.mutable_request()->clear_headers();
         tx.mutable_request()->clear_body();
         tx.mutable_response()->clear_headers();
         tx.mutable_response()->clear_body();
       }},
      {"HTTP/1.0 and a negative status", [](auto& tx) {
         tx.mutable_request()->set_http_version("HTTP/1.0");
         tx.mutable_response()->set_status_code(-1);
       }},
      {"odd version", [](auto& tx) { tx.mutable_request()->set_http_version("HTTP/2"); }},
      {"body with a quote", [](auto& tx) { tx.mutable_request()->set_body("ab\"cd"); }},
      {"body with an escape", [](auto& tx) { tx.mutable_request()->set_body("ab\\ncd"); }},
      {"body with a bad escape", [](auto& tx) { tx.mutable_response()->set_body("ab\\x"); }},
      {"body with a control byte", [](auto& tx) { tx.mutable_response()->set_body("ab\ncd"); }},
      {"body with spaces and bytes", [](auto& tx) { tx.mutable_request()->set_body("a b \xff"); }},
      {"header without a name", [](auto& tx) { tx.mutable_response()->add_headers()->set_value("v"); }},
      // Long bodies are checked a block at a time: a byte that is not
      // base64 in the first block, a later one and the tail.
      {"long base64 bodies", [](auto& tx) {
         tx.mutable_request()->set_body(std::string(100, 'Q') + "+/9z==");
         tx.mutable_response()->set_body(std::string(64, 'a'));
       }},
      {"long body with a quote in the first block",
       [](auto& tx) { tx.mutable_request()->set_body(std::string(7, 'Q') + "\"" + std::string(40, 'Q')); }},
      {"long body with a high byte in a later block",
       [](auto& tx) { tx.mutable_request()->set_body(std::string(20, 'Q') + "\xc3\xa9" + std::string(20, 'Q')); }},
      // Bodies are walked in blocks whose verdicts are tested together: a
      // bad byte in a later block, and in the bytes after the last block.
      {"body with a quote in a step's second block",
       [](auto& tx) { tx.mutable_request()->set_body(std::string(100, 'Q') + "\"" + std::string(99, 'Q')); }},
      {"body with a high byte after the last step",
       [](auto& tx) { tx.mutable_response()->set_body(std::string(150, 'Q') + "\x80" + std::string(9, 'Q')); }},
      {"long body with a space in the tail",
       [](auto& tx) { tx.mutable_response()->set_body(std::string(35, 'Q') + " Q"); }},
      {"long JSON body", [](auto& tx) {
         tx.mutable_response()->set_body("{\"a\":\"" + std::string(40, 'x') + "\",\"b\":[1,2]}");
       }},
  };
  const SensorLoggingModeType modes[] = {SensorLoggingModeType::Default, SensorLoggingModeType::Metadata,
                                         SensorLoggingModeType::Minimum, SensorLoggingModeType::NoLogging,
                                         SensorLoggingModeType::MaxLoggingModes};
  SnifferOptions o;
  o.host_name = "sensor-1";
  for (bool instance : {false, true}) {
    o.sensor_instance = instance ? "east" : "";
    for (const auto& c : cases) {
      suricata::HttpTransaction tx = WireFull();
      c.edit(tx);
      const std::string msg = tx.SerializeAsString();
      for (auto mode : modes) {
        SCOPED_TRACE(std::string(c.name) + ", mode " + std::string(SensorLoggingModeName(mode)) +
                     (instance ? ", instance" : ""));
        const uint64_t skipped0 = TrafficStats.TapSkippedNoLogPayload.load();
        const std::string want = KongRoad({msg}, mode, o);
        const uint64_t skipped = TrafficStats.TapSkippedNoLogPayload.load() - skipped0;
        SnifferRelayList list;
        ASSERT_TRUE(list.Append(msg, mode, o, kRelayNow));
        EXPECT_EQ(TrafficStats.TapSkippedNoLogPayload.load() - skipped0, 2 * skipped);
        EXPECT_EQ(list.size(), 1u);
        EXPECT_EQ(list.Take(), want);
        EXPECT_TRUE(list.empty());
      }
    }
  }
}

TEST(SnifferRelayList, FindsAByteThatIsNotBase64AnywhereInABody) {
  // Bodies are checked in blocks whose verdicts are tested a few blocks at
  // a time: one bad byte at every place of bodies around those sizes. A quote or a
  // high byte makes the body no JSON text, so a check that missed it would
  // write the body where the ordinary road writes null.
  SnifferOptions o;
  o.host_name = "sensor-1";
  for (size_t len : {1, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 95, 96, 97, 127, 128, 129, 200, 255, 256, 257, 300, 520}) {
    for (size_t at = 0; at < len; ++at) {
      for (char bad : {'"', '\x80'}) {
        std::string body(len, 'Q');
        body[at] = bad;
        suricata::HttpTransaction tx = WireFull();
        tx.mutable_request()->set_body(body);
        const std::string msg = tx.SerializeAsString();
        SnifferRelayList list;
        ASSERT_TRUE(list.Append(msg, SensorLoggingModeType::Default, o, kRelayNow));
        ASSERT_EQ(list.Take(), KongRoad({msg}, SensorLoggingModeType::Default, o))
            << "length " << len << ", bad byte at " << at;
      }
    }
  }
}

TEST(SnifferRelayList, JudgesEveryByteOfABodyAsTheListWriterDoes) {
  // Each of the 256 byte values in the vector part and in the tail of a
  // body: a byte taken for base64 text that is not would write the body
  // where the ordinary road writes null, or a JSON text that is not one.
  SnifferOptions o;
  for (size_t at : {37, 70}) {
    for (int b = 0; b < 256; ++b) {
      std::string body(72, 'Q');
      body[at] = static_cast<char>(b);
      suricata::HttpTransaction tx = WireFull();
      tx.mutable_request()->set_body(body);
      const std::string msg = tx.SerializeAsString();
      SnifferRelayList list;
      ASSERT_TRUE(list.Append(msg, SensorLoggingModeType::Default, o, kRelayNow));
      ASSERT_EQ(list.Take(), KongRoad({msg}, SensorLoggingModeType::Default, o)) << "byte " << b << " at " << at;
    }
  }
}

// The list the writer builds from the wire is one the controller's log
// route reads: a body that is not UTF-8 (nor base64) is null there.
TEST(SnifferRelayList, ABodyThatIsNotUtf8IsNullAndTheListReadsBack) {
  SnifferOptions o;
  SnifferRelayList list;
  std::vector<std::string> msgs;
  for (const char* body : {"caf\xe9", "caf\xc3\xa9", "\xed\xa0\x80", "eyJvcmRlciI6MX0="}) {
    suricata::HttpTransaction tx = WireFull();
    tx.mutable_request()->set_body(body);
    msgs.push_back(tx.SerializeAsString());
    ASSERT_TRUE(list.Append(msgs.back(), SensorLoggingModeType::Default, o, kRelayNow));
  }
  const std::string text = list.Take();
  EXPECT_EQ(text, KongRoad(msgs, SensorLoggingModeType::Default, o));
  std::vector<kong_log> back;
  auto err = ParseKongLogList(text, back);
  ASSERT_FALSE(err.has_value()) << *err;
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0].Request.Body64, "");
  EXPECT_EQ(back[1].Request.Body64, "\"caf\xc3\xa9\"");
  EXPECT_EQ(back[2].Request.Body64, "");
  EXPECT_EQ(back[3].Request.Body64, "\"eyJvcmRlciI6MX0=\"");
}

TEST(SnifferRelayList, ReadsMergedAndUnknownFieldsAsTheLibraryDoes) {
  suricata::HttpTransaction a = WireFull(), b;
  b.mutable_request()->set_uri("/second");
  AddWireHeader(b.mutable_request()->mutable_headers(), "X-Late", "1");
  b.set_tx_id(9);
  std::string msg = a.SerializeAsString() + b.SerializeAsString();
  // Unknown fields: a varint, a fixed32 and a fixed64 one, and a
  // length-delimited one inside the request.
  msg += std::string("\xa0\x01\x05", 3) + std::string("\xad\x01\x01\x02\x03\x04", 6) +
         std::string("\xb1\x01", 2) + std::string(8, 'x');
  msg += std::string("\x0a\x04\xba\x01\x01z", 6);
  // An unknown group (field 30) holding a varint and a group of its own.
  msg += std::string("\xf3\x01\x08\x01\xfb\x01\x10\x02\xfc\x01\xf4\x01", 12);
  SnifferOptions o;
  SnifferRelayList list;
  ASSERT_TRUE(list.Append(msg, SensorLoggingModeType::Default, o, kRelayNow));
  EXPECT_EQ(list.Take(), KongRoad({msg}, SensorLoggingModeType::Default, o));
}

TEST(SnifferRelayList, DeclinesWhatTheOrdinaryDecoderMustJudge) {
  const std::string good = WireFull().SerializeAsString();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut short", good.substr(0, good.size() - 3)},
      {"flow id as a text", std::string("\x1a\x01x", 3)},
      {"request as a number", std::string("\x08\x01", 2)},
      {"a group where the response goes", std::string("\x13\x14", 2)},
      {"a group never ended", std::string("\xf3\x01\x08\x01", 4)},
      {"a group ended under another number", std::string("\xf3\x01\xfc\x01", 4)},
      {"an end of group alone", std::string("\xf4\x01", 2)},
      {"field number 0", std::string("\x00\x01", 2)},
      {"header name as a number", std::string("\x0a\x04\x22\x02\x08\x01", 6)},
      {"a uri not UTF-8", std::string("\x0a\x04\x12\x02/\x80", 6)},
      {"a header value not UTF-8", std::string("\x0a\x06\x22\x04\x12\x02\xC3\x28", 8)},
      {"a response status not UTF-8", std::string("\x12\x03\x12\x01\xFF", 5)},
      {"a source address not UTF-8", good + std::string("\x22\x02\xED\xA0", 4)},
  };
  SnifferOptions o;
  SnifferRelayList list;
  ASSERT_TRUE(list.Append(good, SensorLoggingModeType::Default, o, kRelayNow));
  for (const auto& [name, msg] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(list.Append(msg, SensorLoggingModeType::Default, o, kRelayNow));
  }
  // Nothing of the declined ones was written; a record converted the
  // ordinary way joins the list.
  suricata::HttpTransaction tx = WireFull();
  kong_log log = convertProtoToKong(tx, SensorLoggingModeType::Default, o);
  log.Started_at = kRelayNow;
  list.AppendLog(log);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.Take(), KongRoad({good, good}, SensorLoggingModeType::Default, o));
  EXPECT_EQ(list.Take(), "[]");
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
