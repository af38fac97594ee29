// The process-wide I/O context, its fixed set of I/O threads, and the two
// worker pools for work that may block.
//
// The I/O threads each run an io_context of their own; `IoContext()` is the
// first of them, for listeners, timers and anything else that needs one.
// Connections are spread over all of them. An I/O thread never
// blocks: work that runs the pipeline or waits on an outbound call goes to
// a worker (see RunOnWorker and RunCheckOnWorker in exchange.h) and the
// answer is posted back to the connection.
//
// In-line checks (a gateway waits for the verdict) have a pool of their own,
// `PostToCheckWorker` (check_pool.h: a check wakes one known worker): a
// flood of log posts, whose pipeline runs fill the
// general pool `PostToWorker`, never puts a check in the queue behind them.
//
// The threads start on first use. `ConfigureIo` may set the sizes before
// that; later calls have no effect.
#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>

namespace dorrik::http {

struct IoConfig {
  unsigned io_threads = 0;      // 0: the processor count, at least 2
  unsigned worker_threads = 0;  // 0: 4 times the processor count, at least 8
  // The in-line checks' pool; as large as the general one by default,
  // since a check may wait on an outbound call (decryption) too.
  unsigned check_threads = 0;  // 0: 4 times the processor count, at least 8
};

// Answers false when the threads were already started.
bool ConfigureIo(IoConfig config);

boost::asio::io_context& IoContext();

// Runs `fn` on a worker thread. Exceptions escaping `fn` are logged and
// swallowed so that a worker never dies.
void PostToWorker(std::function<void()> fn);
// The same on the in-line checks' pool: for work a client waits on with a
// deadline (allow/deny verdicts), never for log processing.
void PostToCheckWorker(std::function<void()> fn);

}  // namespace dorrik::http
