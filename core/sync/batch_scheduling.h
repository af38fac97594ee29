#pragma once

// Marks the calling thread as background work for the scheduler: for the
// threads that take records from a queue after the sender was answered
// (the log processors, the connector tasks, the syslog workers), and for
// the syslog readers, whose datagrams wait in a large socket buffer. Woken by
// a thread that is still running on its processor (an I/O thread handing
// over a record), such a thread waits until that one sleeps or its slice
// ends instead of taking the processor from it at once: on one or two
// processors the I/O thread then finishes its connection's work and goes
// back to its wait, and the record is served after it, one switch of
// threads instead of three. On an idle processor it starts at once as
// before, and over time it keeps its fair share (its nice value is kept).
// A kernel or sandbox that refuses the policy changes nothing.
//
//   std::thread([i] { SetThreadName("dk-logw", i); AskBatchScheduling(); Run(i); });

#include <pthread.h>
#include <sched.h>

namespace dorrik {

inline bool AskBatchScheduling() {
  sched_param p{};
  p.sched_priority = 0;
  return pthread_setschedparam(pthread_self(), SCHED_BATCH, &p) == 0;
}

}  // namespace dorrik
