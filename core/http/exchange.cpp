#include "core/http/exchange.h"

#include "core/guard/exception_handler.h"
#include "core/http/io.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/startup/heap_trim.h"
#include "core/stats/stats_records.h"

namespace dorrik::http {

Exchange::Exchange(Request request, Sender send)
    : request_(std::move(request)), send_(std::move(send)) {}

Exchange::~Exchange() {
  Send();
  // A large body still here goes with the exchange: the heap may give it
  // back once such bodies stop coming.
  NoteLargeFree(request_.body.capacity());
}

void Exchange::Send() {
  if (sent_.exchange(true, std::memory_order_acq_rel)) return;
  stage_times = nullptr;  // the connection may go on to its next request now
  if (send_) {
    Sender s = std::move(send_);
    s(std::move(response_));
  }
}

namespace {
// What a worker runs for an exchange: `fn`, then the answer. A failure
// that escapes `fn` (outside the handler's own guard) is the guard's to
// decide (guard::LastStop): stopped and answered 500 while the handling
// switch is on, the end of the process while it is off.
auto Work(ExchangePtr ex, std::function<void(Exchange&)> fn) {
  DORRIK_STAGE(ex->stage_times, kStageQueued);
  return [ex = std::move(ex), fn = std::move(fn)] {
    DORRIK_STAGE(ex->stage_times, kStageStarted);
    if (!guard::LastStop("HTTP", TrafficStats.UnknownErrors, [&] { fn(*ex); })) {
      LError(nullptr, "HTTP: handler of ", MaskUrl(ex->request().path), " failed");
      ex->response() = Response{};
      ex->response().Set(500, "Internal Server Error");
    }
    DORRIK_STAGE(ex->stage_times, kStageDone);
    ex->Send();
  };
}
}  // namespace

std::function<void()> ExchangeWork(ExchangePtr ex, std::function<void(Exchange&)> fn) {
  return Work(std::move(ex), std::move(fn));
}

void RunOnWorker(ExchangePtr ex, std::function<void(Exchange&)> fn) {
  PostToWorker(Work(std::move(ex), std::move(fn)));
}

void RunCheckOnWorker(ExchangePtr ex, std::function<void(Exchange&)> fn) {
  PostToCheckWorker(Work(std::move(ex), std::move(fn)));
}

Handler Blocking(std::function<void(const Request&, Response&)> fn) {
  return [fn = std::move(fn)](const ExchangePtr& ex) {
    RunOnWorker(ex, [fn](Exchange& e) { fn(e.request(), e.response()); });
  };
}

}  // namespace dorrik::http
