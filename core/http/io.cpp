#include "core/http/io.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <openssl/ssl.h>

#include "core/guard/exception_handler.h"
#include "core/http/check_pool.h"
#include "core/http/context_watch.h"
#include "core/log/log.h"
#include "core/sync/thread_name.h"
#include "core/startup/processors.h"
#include "core/stats/stats_records.h"

namespace dorrik::http {

namespace {

// The processors the process may run on (its affinity mask, capped by the
// container's quota), not the machine's: a daemon pinned to one core must
// not start pools sized for all of them.
unsigned Processors() { return static_cast<unsigned>(std::max(1, MaxProcs())); }

// The I/O contexts for `processors`: one each up to two, then one for
// every three, since reading, answering and queuing a request is about a
// third of what the daemon does for it. A context's thread that has
// nothing to do sleeps in epoll, and waking it costs more than serving a
// small log post: with a context per processor on six, each slept and
// woke every third post or so, where two contexts take the same load in
// runs of posts and their threads spend a third less a post. On one
// processor a second context would only split the events over two
// wake-ups; on two, one context kept in-line checks waiting behind each
// other. A handler that runs long on a context is bounded by the lending
// of in-line checks below and by the body limits of the handlers that run
// in place.
unsigned DefaultContexts(unsigned processors) {
  return processors <= 2 ? processors : std::max(2u, (processors + 2) / 3);
}

// OpenSSL keeps per-thread state that it frees when a thread ends, unless
// its own exit handler already ran. Initialising it before the runtime makes
// that handler run after the runtime's threads are joined.
void InitOpenSsl() { OPENSSL_init_ssl(0, nullptr); }

// The general pool. Asio's threads take the name of the thread that starts
// them, so they are started under the pool's own name and show as its from
// the start, not as whichever task first used the pool.
std::unique_ptr<boost::asio::thread_pool> StartWorkers(unsigned n) {
  char saved[16] = {};
  pthread_getname_np(pthread_self(), saved, sizeof saved);
  SetThreadName("dk-work");
  auto pool = std::make_unique<boost::asio::thread_pool>(n);
  pthread_setname_np(pthread_self(), saved);
  return pool;
}

// One io_context per I/O thread: a connection lives on one of them for its
// whole life, and one thread at a time runs a context, so a connection's
// handlers never run at once and never contend with other threads' locks.
//
// The threads that drive the contexts and run the in-line checks are one
// pool (check_pool.h). A context's driver runs its handlers one by one
// (`Drive`). When a handler hands a check to the pool (`PostToCheckWorker`)
// the driver keeps it and runs it itself once the handler returns, so the
// check starts without waiting for a sleeping thread to wake. Meanwhile the
// context is lent: its handlers already due run first, then the watch
// (context_watch.h) times the check, and a worker reserved before it takes
// the context over should the check outlast `kLendWait`. So no connection
// waits behind a check for longer, and a check that ends in time wakes no
// other thread: the driver takes its context back and the reserved worker
// goes back to sleep, unwoken. With no idle worker to reserve, or no watch,
// the check goes to the pool's queue instead.
//
// Answers that a check posts to its own lent context (`PostToIo`) wait for
// the check's end and then run on the same thread, which drives the context
// again by then: the thread that computed the verdict writes it, at once
// after the check, without going through the context's queue.
//
// Checks read together (several connections' requests ready at once, or
// streams of one HTTP/2 read) queue behind the kept one on the same thread
// instead of waking a worker each: the driver runs them one by one, taking
// the context back between them to write the answers, and lends it again
// for the next. A queued check waits for a slow one no longer than
// `kLendWait` either: then the reserved worker takes the context over and
// the queued checks go to the pool.
struct IoRuntime {
  // Checks queued behind the one a driver runs, at most; and how long a
  // check may hold its context (and those queued behind it) before another
  // thread takes the context over. Checks take tens of microseconds; a
  // longer one is waiting on something. With one processor a check handed
  // to the pool instead only waits for the same processor on a thread
  // woken for it, which takes it from the driver at once: there the whole
  // read queues, the wait still bounded by the lend.
  static constexpr size_t kMaxQueued = 8;
  static constexpr size_t kMaxQueuedOneProcessor = 64;
  static constexpr std::chrono::microseconds kLendWait{200};

  // A context's state: the low bits say driven, lent or taken over; the
  // rest counts the lends, so that a driver whose check ends late cannot
  // take back a context that was taken over and lent again meanwhile.
  enum : uint64_t { kDriven = 0, kLent = 1, kTaken = 2, kStateBits = 3 };
  struct Context {
    std::unique_ptr<boost::asio::io_context> io;
    size_t index = 0;
    std::atomic<uint64_t> state{kDriven};
    uint64_t lends = 0;                         // the driver's
    detail::CheckPool::Worker* next = nullptr;  // reserved while lent
    // Checks read by the driver's handlers behind the one it keeps. Touched
    // by the driver, and by `Take` while lent: the state's changes order
    // the two.
    std::deque<std::function<void()>> queued;
  };

  explicit IoRuntime(IoConfig c)
      : max_queued(Processors() == 1 ? kMaxQueuedOneProcessor : kMaxQueued),
        workers((InitOpenSsl(), StartWorkers(c.worker_threads))),
        pool(std::make_unique<detail::CheckPool>(c.io_threads + c.check_threads, "dk-io")) {
    for (unsigned i = 0; i < c.io_threads; ++i) {
      auto ctx = std::make_unique<Context>();
      ctx->io = std::make_unique<boost::asio::io_context>(1);
      ctx->index = i;
      // Asio makes a context's reactor (an epoll, an eventfd and a timerfd)
      // on its first timer or socket. Made here, at start, so that a
      // process out of descriptors later cannot fail a first accept onto
      // this context with an exception instead of an error.
      boost::asio::steady_timer warm(*ctx->io);
      guards.emplace_back(ctx->io->get_executor());
      contexts.push_back(std::move(ctx));
    }
    watch = std::make_unique<detail::ContextWatch>([this](size_t i) { Take(*contexts[i]); });
    lending = watch->Ok();
    for (auto& ctx : contexts)
      if (lending && !watch->Add(ctx->index)) lending = false;
    if (!lending) LError(nullptr, "HTTP: cannot watch the I/O contexts; in-line checks run on their pool only");
    for (auto& ctx : contexts) pool->Post([this, c = ctx.get()] { Drive(*c); });
  }
  ~IoRuntime() {
    guards.clear();
    for (auto& ctx : contexts) ctx->io->stop();
    workers->stop();
    // The drivers return once their context has stopped, and a check that
    // still runs meanwhile ends its lend (taken back or taken over) first;
    // only then is nothing left for the watch to wake.
    pool.reset();
    watch.reset();
    workers->join();
  }

  // What the thread that drives a context keeps from its handler.
  struct Driving {
    Context* ctx = nullptr;
    detail::CheckPool::Worker* next = nullptr;  // reserved to take the context over
    std::function<void()> check;                // runs here once the handler returns
    std::vector<std::function<void()>> answers;  // posted to the lent context by the check
    // Calls left by handlers for the end of what is due (DeferToIoBatchEnd).
    std::vector<std::pair<void (*)(void*), void*>> deferred;
  };
  static thread_local Driving* driving;  // inside a handler of `ctx`
  static thread_local Driving* lent;     // inside a check while `ctx` is lent

  // Runs a context's handlers on this thread until one of them leaves a
  // check here that outlasts the context's wait (the context is taken over)
  // or the context stops.
  void Drive(Context& c) {
    c.state.store(kDriven, std::memory_order_relaxed);
    Driving d;
    d.ctx = &c;
    for (;;) {
      driving = &d;
      // With a check kept (by an answer run below) or queued, only what is
      // due runs before the next of them.
      size_t ran = c.queued.empty() && !d.check ? Guard([&] { return c.io->run_one(); }) : 1;
      if (d.check || !c.queued.empty()) {
        // What is due already runs first, the watch timing only the check,
        // but for no longer than a check may hold the context: under a
        // steady stream of events (a flood of new connections) the context
        // never runs dry, and the check would wait for the stream's end.
        const auto until = std::chrono::steady_clock::now() + kLendWait;
        while (Guard([&] { return c.io->poll_one(); }) != 0 && std::chrono::steady_clock::now() < until) {
        }
      }
      if (!d.deferred.empty()) {
        // A handler left a call for the end of the batch: the handlers
        // already due run first (for no longer than a lend's wait, and
        // only until one keeps a check, which must not wait for this).
        if (!d.check && c.queued.empty()) {
          const auto until = std::chrono::steady_clock::now() + kLendWait;
          while (!d.check && c.queued.empty() && Guard([&] { return c.io->poll_one(); }) != 0 &&
                 std::chrono::steady_clock::now() < until) {
          }
        }
        RunDeferred(d);
      }
      driving = nullptr;
      if (!d.check && !c.queued.empty()) {
        d.check = std::move(c.queued.front());
        c.queued.pop_front();
        if (!d.next) d.next = pool->Reserve();  // kept from the check before, or a fresh one
        if (!d.next) {  // nobody to take the context over: the pool runs them
          pool->Post(std::move(d.check));
          d.check = nullptr;
          for (auto& q : c.queued) pool->Post(std::move(q));
          c.queued.clear();
          continue;
        }
      }
      if (!d.check) {
        if (ran == 0) return;  // stopped
        continue;
      }
      c.next = d.next;
      uint64_t token = (++c.lends << 2) | kLent;
      c.state.store(token, std::memory_order_release);
      watch->Arm(c.index, kLendWait);
      std::function<void()> check = std::move(d.check);
      d.check = nullptr;
      lent = &d;
      check();
      lent = nullptr;
      const bool back = c.state.compare_exchange_strong(token, kDriven, std::memory_order_acq_rel);
      if (back && c.queued.empty()) {
        watch->Disarm(c.index);
        pool->Unreserve(d.next);
        d.next = nullptr;
      } else if (!back) {
        d.next = nullptr;
      }
      // Otherwise a queued check follows: the reserved worker stays for it,
      // and its lend restarts the running timer instead of stopping it here
      // (a timer that ends meanwhile finds the context driven).
      if (!back) {  // the reserved worker drives the context now: the answers wait there
        for (auto& a : d.answers) boost::asio::post(*c.io, std::move(a));
        d.answers.clear();
        return;
      }
      // The context is this thread's again, so its answers run here at once,
      // as its handlers: posted, each would cost the reactor a poll before it
      // ran. A check an answer starts (the next request on its connection)
      // is kept or queued as a handler's is.
      RunAnswers(d);
      RunDeferred(d);
    }
  }

  // Runs the calls the handlers deferred, in the order they were left.
  static void RunDeferred(Driving& d) {
    for (size_t i = 0; i < d.deferred.size(); ++i) d.deferred[i].first(d.deferred[i].second);
    d.deferred.clear();
  }

  void RunAnswers(Driving& d) {
    driving = &d;
    for (size_t i = 0; i < d.answers.size(); ++i) {
      std::function<void()> a = std::move(d.answers[i]);
      Guard([&] {
        a();
        return size_t{1};
      });
    }
    d.answers.clear();
    driving = nullptr;
  }

  // The watch's call: a lent context's check runs long; its reserved
  // worker takes the context over, unless the driver has taken it back.
  void Take(Context& c) {
    uint64_t s = c.state.load(std::memory_order_acquire);
    if ((s & kStateBits) != kLent) return;
    if (!c.state.compare_exchange_strong(s, (s & ~uint64_t{kStateBits}) | kTaken, std::memory_order_acq_rel)) return;
    // The queued checks must not wait for the running one: the pool runs
    // them. Taken before the hand-over, whose driver may queue again.
    std::deque<std::function<void()>> queued = std::move(c.queued);
    c.queued.clear();
    detail::CheckPool::Hand(c.next, [this, &c] { Drive(c); });
    for (auto& q : queued) pool->Post(std::move(q));
  }

  // Whether the check can run on this thread once the current handler
  // returns; if so it is kept for that.
  bool KeepCheck(std::function<void()>& fn) {
    Driving* d = driving;
    if (!d || !lending) return false;  // not driving
    if (d->check || !d->ctx->queued.empty()) {  // it queues behind those kept, in order
      if (d->ctx->queued.size() >= max_queued) return false;
      d->ctx->queued.push_back(std::move(fn));
      return true;
    }
    d->next = pool->Reserve();
    if (!d->next) return false;
    d->check = std::move(fn);
    return true;
  }

  // A handler's failure must not end the thread that drives the context
  // while the handling switch is on; while it is off it ends the process.
  static size_t Guard(const std::function<size_t()>& run) {
    size_t ran = 1;
    guard::LastStop("HTTP", TrafficStats.UnknownErrors, [&] { ran = run(); });
    return ran;
  }

  const size_t max_queued;
  std::vector<std::unique_ptr<Context>> contexts;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  std::unique_ptr<boost::asio::thread_pool> workers;
  std::unique_ptr<detail::CheckPool> pool;
  std::unique_ptr<detail::ContextWatch> watch;
  bool lending = false;
  std::atomic<size_t> next{0};
};

thread_local IoRuntime::Driving* IoRuntime::driving = nullptr;
thread_local IoRuntime::Driving* IoRuntime::lent = nullptr;

std::mutex g_config_mu;
IoConfig g_config;
std::atomic<bool> g_started{false};

IoRuntime& Runtime() {
  static IoRuntime runtime([] {
    std::lock_guard lock(g_config_mu);
    IoConfig c = g_config;
    if (c.io_threads == 0) c.io_threads = DefaultContexts(Processors());
    if (c.worker_threads == 0) c.worker_threads = 4 * Processors();
    if (c.check_threads == 0) c.check_threads = 4 * Processors();
    g_started.store(true);
    return c;
  }());
  return runtime;
}

}  // namespace

bool DeferToIoBatchEnd(void (*fn)(void*), void* arg) {
  IoRuntime::Driving* d = IoRuntime::driving;
  if (!d) return false;
  d->deferred.emplace_back(fn, arg);
  return true;
}

bool ConfigureIo(IoConfig config) {
  std::lock_guard lock(g_config_mu);
  if (g_started.load()) return false;
  g_config = config;
  return true;
}

boost::asio::io_context& IoContext() { return *Runtime().contexts[0]->io; }

namespace detail {
boost::asio::io_context& NextIoContext() {
  IoRuntime& r = Runtime();
  return *r.contexts[r.next.fetch_add(1, std::memory_order_relaxed) % r.contexts.size()]->io;
}

void PostToIo(const boost::asio::any_io_executor& exec, std::function<void()> fn) {
  IoRuntime::Driving* d = IoRuntime::lent;
  if (d && &boost::asio::query(exec, boost::asio::execution::context) ==
               static_cast<boost::asio::execution_context*>(d->ctx->io.get())) {
    d->answers.push_back(std::move(fn));
    return;
  }
  boost::asio::post(exec, std::move(fn));
}
}  // namespace detail

void RunGuarded(const std::function<void()>& fn) {
  guard::LastStop("WORKER", TrafficStats.UnknownErrors, fn);
}

namespace {
// What a worker runs: `fn`, with a failure it lets escape decided by the
// guard.
auto Guarded(std::function<void()> fn) {
  return [fn = std::move(fn)] { RunGuarded(fn); };
}
}  // namespace

void PostToWorker(std::function<void()> fn) {
  boost::asio::post(*Runtime().workers, Guarded(std::move(fn)));
}

// The pool's threads are named "dk-io-N" by the pool itself: each drives a
// context or runs a check, and changes from one to the other.
void PostToCheckWorker(std::function<void()> fn) {
  IoRuntime& r = Runtime();
  std::function<void()> job = Guarded(std::move(fn));
  if (r.KeepCheck(job)) return;
  r.pool->Post(std::move(job));
}

}  // namespace dorrik::http
