// Latency sampling of the intakes: the time from a request's or entry's
// arrival to the end of its processing, kept in two rings of the last 2048
// samples ("Authz" for in-line authorizations, "Access" for access-log
// entries), with percentiles for the operator.
//
// An intake brackets its work:
//
//   auto [go_on, start] = AuthzStart();
//   if (!go_on) return answer_ok();      // "authzbypass" is on: skipped, counted
//   LatencyBracket done(start, AuthzDone);
//   ... process ...                      // the sample is taken on every way out
//
// A bracket handed on to another thread (a queued log) is released here and
// completed there, by a bracket of its own.
//
// Times are microseconds on the steady clock, so a step of the wall clock
// never distorts a sample. Adding a sample takes one atomic add and one
// store: no lock, no allocation.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace dorrik::bypass {

inline constexpr uint32_t kLatencySlots = 2048;
// The ring's `Index` when it holds no sample.
inline constexpr uint32_t kNoSample = 0xffffffffu;

struct PercentileInfo {
  std::string Percentile;  // "p99", "p95", "p90", "p85"
  int64_t Value = 0;
};

// One ring of samples.
class LatencyData {
 public:
  explicit LatencyData(std::string name) : Name(std::move(name)) {}
  LatencyData(const LatencyData&) = delete;
  LatencyData& operator=(const LatencyData&) = delete;

  // Measures now minus `start_us` and stores it. A start after now (a
  // clock that went back) gives now - start + 1,000,000 on unsigned values.
  void CompleteContext(uint64_t start_us);
  // Stores one latency, in microseconds, in the next slot.
  void UpdateLatencyData(int64_t latency_us);
  // p99, p95, p90 and p85 of the samples held, or nullopt when there is none.
  std::optional<std::vector<PercentileInfo>> GetPercentiles() const;
  // Forgets every sample (the slots keep their values until overwritten).
  void Reset() { Index.store(kNoSample, std::memory_order_relaxed); }

  const std::string Name;  // "Authz" or "Access"
  // The number of samples taken minus one; kNoSample when empty.
  std::atomic<uint32_t> Index{kNoSample};
  std::array<std::atomic<int64_t>, kLatencySlots> Data{};
};

LatencyData& AuthzLatency();
LatencyData& AccessLatency();

// Microseconds on the steady clock.
uint64_t NowMicros();

// (go on, start): (false, 0) and one more AuthzBypass when "authzbypass" is
// on, else (true, now).
std::pair<bool, uint64_t> AuthzStart();
// The same for an access-log entry, with "accesslogbypass" and AccessLogBypass.
std::pair<bool, uint64_t> AccessLogStart();
// Completes a sample on the "Authz" / "Access" ring when sampling is on.
void AuthzDone(uint64_t start_us);
void AccessLogDone(uint64_t start_us);

// Completes a sample when it leaves scope, on every way out of the work,
// an exception's included: `done(start)` once, unless released.
class LatencyBracket {
 public:
  using Done = void (*)(uint64_t start_us);
  LatencyBracket(uint64_t start_us, Done done) : start_(start_us), done_(done) {}
  LatencyBracket(const LatencyBracket&) = delete;
  LatencyBracket& operator=(const LatencyBracket&) = delete;
  ~LatencyBracket() {
    if (done_) done_(start_);
  }
  uint64_t start() const { return start_; }
  // Another owner completes the sample; this one no longer does.
  void Release() { done_ = nullptr; }

 private:
  uint64_t start_;
  Done done_;
};

// Switches sampling and empties both rings; logs "EnableLatencyCalculation: ".
void EnableLatencyCalculation(bool on);
bool LatencyCalculationEnabled();

// JSON forms for the operator commands:
// {"Name", "TotalEntries", "Data"} of a ring;
boost::json::value LatencyDataJson(const LatencyData& ring);
// {"Name", "Percentile": [{"Percentile", "Value" (left out when 0)}...] or null}.
boost::json::value LatencyPercentilesJson(const LatencyData& ring);

}  // namespace dorrik::bypass
