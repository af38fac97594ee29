// The handler interface: one `Exchange` per request.
//
// A handler receives a shared pointer to the exchange on an I/O thread. It
// must not block there. Three ways to answer:
//
//   1. Fill `ex->response()` and return: the answer is sent when the last
//      reference to the exchange goes away. A handler that writes nothing
//      therefore sends an empty 200.
//   2. Answer early: fill the response and call `ex->Send()`, then keep
//      going (for example offer the body to a bounded queue). Later changes
//      to the response are ignored.
//   3. Work off the I/O thread (the pipeline, an outbound call): hand the
//      pointer to a worker, e.g. with `RunOnWorker` below, and answer from
//      there. The answer resumes on the connection's own thread.
//
// What may run on the I/O thread: short work of bounded cost that never
// waits, such as reading headers, a fixed answer, or offering the body to
// a bounded queue (the log intakes). The I/O thread serves many
// connections, so what a handler spends there every other connection on
// that thread waits for. What must not: the pipeline (its cost grows with
// the body and the rules, and it takes locks and may call out),
// decompressing a large body, any outbound call or lock wait.
//
// In-line checks run the pipeline, so they go to `RunCheckOnWorker`. Its
// check may still run on the thread that read the request, but only after
// the handler has returned, with another thread ready to take over the I/O
// context with its other connections (io.cpp): the check then starts
// without waiting for a sleeping thread to wake, and no connection waits
// behind it for more than a fraction of a millisecond. Checks read together
// run there one after another, and those that wait behind a long check go
// to other threads after that while. Running the check inside the handler instead was measured to
// halve the median but double the 99th percentile on a busy machine, since
// one slow check held the other connections of its thread.
//
//   router.Add("POST", "/kong", [](const ExchangePtr& ex) {
//     ex->response().Set(200, "OK");
//     ex->Send();                              // sender is released now
//     queue.TryPush(std::move(ex->request().body));
//   });
//   router.Add("POST", "/auth", Blocking([](const Request& rq, Response& rs) {
//     rs.Set(Decide(rq) ? 200 : 401, ...);     // runs on a worker thread
//   }));
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/http/exit_gate.h"
#include "core/http/message.h"
#include "core/http/stage_times.h"

namespace dorrik::http {

class Exchange {
 public:
  // `send` delivers the finished response to the connection; it is called
  // exactly once, from Send() or from the destructor.
  using Sender = std::function<void(Response&&)>;

  Exchange(Request request, Sender send);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  Response& response() { return response_; }

  // Sends the response as it stands now. Safe from any thread; only the
  // first call counts.
  void Send();
  bool Sent() const { return sent_.load(std::memory_order_acquire); }

  // Keeps the request counted as in flight for the exit (exit_gate.h) until
  // the exchange is gone.
  void Hold(AdmittedRequest admitted) { admitted_.emplace(std::move(admitted)); }

  // The connection's stage stamps (stage_times.h), or null; stamped only in
  // a build with DORRIK_STAGE_TIMES.
  detail::StageTimes* stage_times = nullptr;

 private:
  Request request_;
  Response response_;
  Sender send_;
  std::atomic<bool> sent_{false};
  std::optional<AdmittedRequest> admitted_;
};

using ExchangePtr = std::shared_ptr<Exchange>;
using Handler = std::function<void(const ExchangePtr&)>;

// Runs `fn` on the worker pool, then sends the response. An exception that
// escapes `fn` is logged and answered 500.
void RunOnWorker(ExchangePtr ex, std::function<void(Exchange&)> fn);
// What RunOnWorker runs on the worker, for a handler that queues it
// elsewhere (the log workers): `fn`, a 500 for an escaping exception, then
// the answer.
std::function<void()> ExchangeWork(ExchangePtr ex, std::function<void(Exchange&)> fn);
// The same on the in-line checks' own pool (io.h): for handlers whose
// client waits for a verdict, so that log processing on the general pool
// never delays them. `fn` may run on the calling I/O thread once the
// handler has returned and another thread drives its connections.
void RunCheckOnWorker(ExchangePtr ex, std::function<void(Exchange&)> fn);

// A handler that runs a blocking function on the worker pool and sends
// what it wrote.
Handler Blocking(std::function<void(const Request&, Response&)> fn);

}  // namespace dorrik::http
