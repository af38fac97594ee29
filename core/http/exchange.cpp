#include "core/http/exchange.h"

#include <exception>

#include "core/http/io.h"
#include "core/log/log.h"

namespace dorrik::http {

Exchange::Exchange(Request request, Sender send)
    : request_(std::move(request)), send_(std::move(send)) {}

Exchange::~Exchange() { Send(); }

void Exchange::Send() {
  if (sent_.exchange(true, std::memory_order_acq_rel)) return;
  stage_times = nullptr;  // the connection may go on to its next request now
  if (send_) {
    Sender s = std::move(send_);
    s(std::move(response_));
  }
}

namespace {
// What a worker runs for an exchange: `fn`, a 500 for an escaping
// exception, then the answer.
auto Work(ExchangePtr ex, std::function<void(Exchange&)> fn) {
  DORRIK_STAGE(ex->stage_times, kStageQueued);
  return [ex = std::move(ex), fn = std::move(fn)] {
    DORRIK_STAGE(ex->stage_times, kStageStarted);
    try {
      fn(*ex);
    } catch (const std::exception& e) {
      LError(nullptr, "HTTP: handler of ", ex->request().path, " failed: ", e.what());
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
