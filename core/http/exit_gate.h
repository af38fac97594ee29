// The listeners' part of the process exit: stop taking requests, let the
// ones already taken finish, then let the exit drain run.
//
//   // on SIGTERM, before the queues drain:
//   http::BeginExit();                       // acceptors close, new requests get 503
//   http::WaitRequestsDone(std::chrono::seconds(2));
//
// A request counts from the moment its listener admits it (after it was
// read whole) until its exchange is gone: the handler has returned and the
// answer has been handed to the connection. A request admitted before
// BeginExit() is therefore seen by WaitRequestsDone(); one read after it is
// answered 503 with the connection closed, so no client is told "OK" for
// work the drain no longer sees.
//
// Thread-safe. Once begun, the exit is not undone (tests reset it with
// ResetExitGateForTest()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace dorrik::http {

// Held by an admitted request until it is done; move-only.
class AdmittedRequest {
 public:
  AdmittedRequest(AdmittedRequest&& o) noexcept : held_(o.held_) { o.held_ = false; }
  AdmittedRequest& operator=(AdmittedRequest&&) = delete;
  AdmittedRequest(const AdmittedRequest&) = delete;
  ~AdmittedRequest();

 private:
  friend std::optional<AdmittedRequest> AdmitRequest();
  AdmittedRequest() = default;
  bool held_ = true;
};

// Admits one request, or nothing once the exit has begun.
std::optional<AdmittedRequest> AdmitRequest();

// Closes every listener's acceptor (and keeps new ones from starting) and
// refuses requests from now on. Idempotent.
void BeginExit();
bool ExitBegun();

// Waits until no admitted request is left or `limit` has passed; answers
// how many were still running.
uint64_t WaitRequestsDone(std::chrono::milliseconds limit);
uint64_t RequestsInFlight();

// Listeners register how to close their acceptor at the exit.
uint64_t AddExitStopper(std::function<void()> stop);
void RemoveExitStopper(uint64_t id);

void ResetExitGateForTest();

}  // namespace dorrik::http
