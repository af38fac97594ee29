#include "core/http/exit_gate.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace dorrik::http {
namespace {

// Both sides use sequentially consistent order: a request raises the count
// and then reads the flag, the exit sets the flag and then reads the count,
// so one of them always sees the other.
std::atomic<bool> g_exit{false};
std::atomic<uint64_t> g_in_flight{0};

std::mutex g_stoppers_mu;
uint64_t g_next_stopper = 0;
std::map<uint64_t, std::function<void()>> g_stoppers;

}  // namespace

AdmittedRequest::~AdmittedRequest() {
  if (held_) g_in_flight.fetch_sub(1);
}

std::optional<AdmittedRequest> AdmitRequest() {
  g_in_flight.fetch_add(1);
  if (g_exit.load()) {
    g_in_flight.fetch_sub(1);
    return std::nullopt;
  }
  return AdmittedRequest();
}

void BeginExit() {
  if (g_exit.exchange(true)) return;
  std::vector<std::function<void()>> stoppers;
  {
    std::lock_guard lock(g_stoppers_mu);
    for (auto& [id, fn] : g_stoppers) stoppers.push_back(fn);
  }
  for (auto& fn : stoppers) fn();
}

bool ExitBegun() { return g_exit.load(); }

uint64_t RequestsInFlight() { return g_in_flight.load(); }

uint64_t WaitRequestsDone(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    uint64_t left = g_in_flight.load();
    if (left == 0 || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

uint64_t AddExitStopper(std::function<void()> stop) {
  std::lock_guard lock(g_stoppers_mu);
  uint64_t id = ++g_next_stopper;
  g_stoppers.emplace(id, std::move(stop));
  return id;
}

void RemoveExitStopper(uint64_t id) {
  std::lock_guard lock(g_stoppers_mu);
  g_stoppers.erase(id);
}

void ResetExitGateForTest() { g_exit.store(false); }

}  // namespace dorrik::http
