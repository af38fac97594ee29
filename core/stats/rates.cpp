/*
 * Turns the raw statistics counters into five running totals and writes the rate table as JSON.
 * Each total is a plain function, tied by pointer to its row in one process-wide table.
 * AppendRatesJson walks that table in order and lets each row write itself from its atomics, so
 * the functions here only read the rows.
 */
#include "core/stats/rates.h"

#include "core/stats/stats_records.h"

namespace dorrik {

// A Kong message counts as two logs but as one message: with 3 access logs, 4 downstream requests
// and 5 Kong messages the sum is 3 + 4 + 10 = 17.
uint64_t IncomingLogsCounter() {
  return Get(TrafficStats.AccessLogCounter) + Get(TrafficStats.DownstreamReqMessages) +
         2 * Get(TrafficStats.KongLogMessages);
}
uint64_t IncomingMsgsCounter() {
  return Get(TrafficStats.AccessLogMessages) + Get(TrafficStats.DownstreamReqMessages) +
         Get(TrafficStats.KongLogMessages);
}
uint64_t OutgoingLogsCounter() { return Get(SaasStats.SaasNormalizedLogs); }
uint64_t OutgoingMsgsCounter() { return Get(SaasStats.SaasMessagesSent); }
uint64_t OutgoingBytesCounter() { return Get(SaasStats.SaasContentLengthSent); }

RatesTable& RatesPerSecond() {
  // Built in place on the first call, since rows holding atomics cannot be copied; the reference
  // stays valid afterwards.
  static RatesTable table{{
      {.Name = "IncomingLogsCounter", .Counter = IncomingLogsCounter},
      {.Name = "IncomingMsgsCounter", .Counter = IncomingMsgsCounter},
      {.Name = "OutgoingLogsCounter", .Counter = OutgoingLogsCounter},
      {.Name = "OutgoingMsgsCounter", .Counter = OutgoingMsgsCounter},
      {.Name = "OutgoingBytesCounter", .Counter = OutgoingBytesCounter},
  }};
  return table;
}

void CounterRate::AppendJson(std::string& out) const {
  auto v = [](const auto& a) { return a.load(std::memory_order_relaxed); };
  stats::ObjectWriter w(out);
  w.Key("Name").append("\"").append(Name).append("\"");
  w.Number("LastValue", v(LastValue));
  w.Number("MaxRate", v(MaxRate));
  w.Number("CurrentRate", v(CurrentRate));
  w.Number("AverageRate", v(AverageRate));
  w.Number("Index", v(Index));
  // Copied first, so that the zero test and the written array agree even if a slot changes in
  // between.
  uint32_t slots[kCounterRateSlots];
  bool any = false;
  for (size_t i = 0; i < kCounterRateSlots; ++i) {
    slots[i] = v(LastRates[i]);
    any = any || slots[i] != 0;
  }
  if (any) {
    std::string& o = w.Key("LastRates");
    o.push_back('[');
    for (size_t i = 0; i < kCounterRateSlots; ++i) {
      if (i) o.push_back(',');
      text::AppendText(o, slots[i]);
    }
    o.push_back(']');
  }
  w.Close();
}

void AppendRatesJson(std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const auto& row : RatesPerSecond()) {
    if (!first) out.push_back(',');
    first = false;
    row.AppendJson(out);
  }
  out.push_back(']');
}

}  // namespace dorrik
