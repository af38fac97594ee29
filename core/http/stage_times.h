// Where a request's time goes, stage by stage: a measuring aid for load
// benchmarks, built only with the CMake option DORRIK_STAGE_TIMES (it
// defines the macro of the same name on the listener's and the worker
// hand-off's sources). In the normal build the stamps compile to nothing.
//
// A cleartext HTTP/1 request is stamped when its first bytes are read on
// the I/O thread, when it is parsed and goes to its handler, when the
// handler queues it for a worker, when a worker starts and ends it, and
// when its reply is written. At the reply the gaps go into one histogram
// per stage, and a request slower than 1 ms in all is kept (its stamps and
// the wall-clock time) in a ring of the last few thousand. At exit the
// histograms and the ring go to standard error, as lines starting
// "stage-times".
//
// Threading: a connection serves one request at a time; its stamps are
// written by the I/O thread before the hand-off and by the worker before it
// delivers the answer, each ordered against the next by the connection's
// lock or by the post back to the I/O thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace dorrik::http::detail {

enum Stage : int { kStageRead, kStageParsed, kStageQueued, kStageStarted, kStageDone, kStageWritten, kStageCount };

struct StageTimes {
  int64_t at[kStageCount] = {};  // steady-clock nanoseconds; 0: not reached
};

inline int64_t StageNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Adds a finished request's gaps to the histograms (stamps it written now).
void RecordStages(StageTimes& t);

}  // namespace dorrik::http::detail

#ifdef DORRIK_STAGE_TIMES
#define DORRIK_STAGE(times, stage)                                                 \
  do {                                                                             \
    if (times) (times)->at[::dorrik::http::detail::stage] = ::dorrik::http::detail::StageNow(); \
  } while (0)
#define DORRIK_STAGE_RECORD(times) \
  do {                             \
    if (times) ::dorrik::http::detail::RecordStages(*(times)); \
  } while (0)
#else
#define DORRIK_STAGE(times, stage) \
  do {                             \
  } while (0)
#define DORRIK_STAGE_RECORD(times) \
  do {                             \
  } while (0)
#endif
