// The process-wide I/O context, its fixed set of I/O contexts, and the two
// worker pools for work that may block.
//
// The I/O contexts each run on one thread at a time; `IoContext()` is the
// first of them, for listeners, timers and anything else that needs one.
// Connections are spread over all of them. A handler never blocks its
// context: work that runs the pipeline or waits on an outbound call goes to
// a worker (see RunOnWorker and RunCheckOnWorker in exchange.h) and the
// answer goes back to the connection.
//
// In-line checks (a gateway waits for the verdict) have a pool of their own,
// `PostToCheckWorker`, whose threads also drive the I/O contexts (io.cpp):
// the thread that read a check runs it, once another thread of the pool has
// taken its context over, so the verdict waits for no wake-up. A flood of
// log posts, whose pipeline runs fill the general pool `PostToWorker`, never
// puts a check in the queue behind them.
//
// The threads start on first use. `ConfigureIo` may set the sizes before
// that; later calls have no effect.
#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace dorrik::http {

struct IoConfig {
  unsigned io_threads = 0;      // contexts; 0: one per processor up to two, then one per three
  unsigned worker_threads = 0;  // 0: 4 times the processor count
  // The in-line checks' pool (threads beside those driving the contexts);
  // as large as the general one by default, since a check may wait on an
  // outbound call (decryption) too.
  unsigned check_threads = 0;  // 0: 4 times the processor count
};
// The processor count is the one in force for the process (MaxProcs in
// core/startup/processors.h: its affinity mask, its control group's quota
// and the processors online), read when the threads start.

// Answers false when the threads were already started.
bool ConfigureIo(IoConfig config);

boost::asio::io_context& IoContext();

// Runs `fn` on a worker thread. A failure escaping `fn` is stopped, counted
// and kept under "WORKER" while the exception handling switch is on, so
// that a worker never dies, and ends the process while it is off
// (guard::LastStop).
void PostToWorker(std::function<void()> fn);
// Runs `fn` here as a worker runs it, with the same last stop. For pools of
// their own that run posted work.
void RunGuarded(const std::function<void()>& fn);
// The same on the in-line checks' pool: for work a client waits on with a
// deadline (allow/deny verdicts), never for log processing. Called from a
// handler on an I/O context, `fn` may run on that handler's thread right
// after the handler returns, while the context is lent (io.cpp), or after
// the checks that thread read just before it, for a bounded while; so the
// handler must not wait for `fn` either.
void PostToCheckWorker(std::function<void()> fn);

// From a handler running on an I/O context's thread: calls `fn(arg)` on
// that thread once the handlers already due on the context have run (for
// at most a lend's wait, see io.cpp), before the thread runs an in-line
// check or waits for new events, and answers true. Anywhere else it
// answers false, and the caller does the work itself. For a wake-up that
// is better made once for everything one read brought than once for each
// request: a log worker woken for the first post of a read runs on the
// other processor, takes that post, and sleeps again before the next.
bool DeferToIoBatchEnd(void (*fn)(void*), void* arg);

namespace detail {
// Posts `fn` to the I/O context of `exec`, like boost::asio::post. From a
// check that runs while that context is lent, `fn` waits for the check's
// end and runs on the same thread, which then drives the context again:
// connections send their answers through this, so that an answer is
// written by the thread that computed it instead of waking another.
void PostToIo(const boost::asio::any_io_executor& exec, std::function<void()> fn);
}  // namespace detail

}  // namespace dorrik::http
