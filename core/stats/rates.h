// The rates-per-second table: five counters whose per-second rates the
// statistics collector's timer keeps. The rows are shared with the command
// service, so every value is an atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorrik {

inline constexpr size_t kCounterRateSlots = 4;

struct CounterRate {
  std::string_view Name;
  uint64_t (*Counter)();  // not shown
  std::atomic<uint64_t> LastValue{0};
  std::atomic<uint32_t> MaxRate{0};
  std::atomic<uint32_t> CurrentRate{0};
  std::atomic<uint32_t> AverageRate{0};
  std::atomic<uint32_t> Index{0};  // next slot of LastRates
  std::array<std::atomic<uint32_t>, kCounterRateSlots> LastRates{};

  // "Name" always; numbers left out when zero; "LastRates" written whole
  // unless all its slots are zero.
  void AppendJson(std::string& out) const;
};

// AccessLogCounter + DownstreamReqMessages + twice KongLogMessages.
uint64_t IncomingLogsCounter();
// AccessLogMessages + DownstreamReqMessages + KongLogMessages.
uint64_t IncomingMsgsCounter();
// Of the cloud connector's record: SaasNormalizedLogs, SaasMessagesSent,
// SaasContentLengthSent.
uint64_t OutgoingLogsCounter();
uint64_t OutgoingMsgsCounter();
uint64_t OutgoingBytesCounter();

using RatesTable = std::array<CounterRate, 5>;
// The five rows, in the order above.
RatesTable& RatesPerSecond();
void AppendRatesJson(std::string& out);

}  // namespace dorrik
