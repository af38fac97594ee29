// The relaying sniffer's CPU per record for one batch of 32 transactions
// shaped as bench/sniffer_load.sh sends them (1 KiB bodies as base64, three
// request headers and one response header): decoded, converted to kong_log
// and written as the batch's list, alone and as the relaying reader does it
// from the datagrams.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/json/writer.h"
#include "intake/kong/kong_log_writer.h"
#include "intake/sniffer/sniffer_convert.h"
#include "intake/sniffer/sniffer_relay_writer.h"
#include "intake/sniffer/unix_socket_listener.h"

namespace dorrik {
namespace {

std::vector<std::string> Messages() {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < kSnifferBatchSize; ++i) {
    suricata::HttpTransaction tx;
    tx.set_flow_id(i / 4 + 1);
    tx.set_tx_id(i);
    tx.set_src_ip("203.0.113.7");
    tx.set_src_port(40000 + i);
    tx.set_dst_ip("10.0.0.2");
    tx.set_dst_port(8080);
    tx.set_response_latency(3000);
    auto* rq = tx.mutable_request();
    rq->set_method("POST");
    rq->set_uri("/api/v1/orders?expand=items");
    rq->set_http_version("HTTP/1.1");
    for (auto [n, v] : {std::pair{"Host", "shop.example"}, {"User-Agent", "bench"}, {"Content-Type", "application/json"}}) {
      auto* h = rq->add_headers();
      h->set_name(n);
      h->set_value(v);
    }
    std::string body;
    AppendBase64(body, "{\"order\":\"" + std::string(1010, 'x') + "\"}");
    rq->set_body(body);
    auto* rs = tx.mutable_response();
    rs->set_status_code(200);
    auto* h = rs->add_headers();
    h->set_name("Content-Type");
    h->set_value("application/json");
    rs->set_body(body);
    out.push_back(tx.SerializeAsString());
  }
  return out;
}

void BM_RelayKongLogRoad(benchmark::State& state) {
  const auto msgs = Messages();
  SnifferOptions o;
  suricata::HttpTransaction tx;
  std::vector<kong_log> batch;
  for (auto _ : state) {
    batch.clear();
    for (const auto& m : msgs) {
      ParseSnifferMessage(m, tx);
      batch.push_back(convertProtoToKong(tx, SensorLoggingModeType::Default, o));
    }
    auto bytes = SnifferRelayBytes(EncodeKongLogList(batch));
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(msgs.size()));
}
BENCHMARK(BM_RelayKongLogRoad);

// The relaying reader: each datagram's frame and texts checked, the
// message decoded and converted, and the kong_log written into the batch's
// list.
void BM_RelayDatagramsKongLogRoad(benchmark::State& state) {
  std::vector<std::string> frames;
  for (const auto& m : Messages()) {
    std::string f(4, '\0');
    for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((m.size() >> (8 * i)) & 0xFF);
    frames.push_back(f + m);
  }
  SnifferOptions o;
  SnifferRelayList list;
  suricata::HttpTransaction tx;
  for (auto _ : state) {
    for (const auto& f : frames) {
      auto msg = CheckSnifferFrame(f);
      if (!msg || !CheckSnifferTexts(*msg) || !ParseSnifferMessage(*msg, tx)) continue;
      list.AppendLog(convertProtoToKong(tx, SensorLoggingModeType::Default, o));
    }
    auto bytes = SnifferRelayBytes(list.Take());
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
}
BENCHMARK(BM_RelayDatagramsKongLogRoad);

}  // namespace
}  // namespace dorrik
